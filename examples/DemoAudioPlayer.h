// The audio player step of orbusta-demo: a tone source plays through the audio player on the
// virtual output while the player records it into a WAV file and a level meter watching the
// player is painted into a PNG file. Runs on the main thread; the tone arrives on its own.
#pragma once

#include <string>

namespace demo {

// Plays and records a second of tone; writes OutputDir/player.wav and OutputDir/meter.png.
bool PlayAndRecordTone(const std::string& OutputDir);

}  // namespace demo
