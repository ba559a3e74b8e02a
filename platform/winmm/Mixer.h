// Volume of a sound device through the ALSA mixer of its card: the capture volume for an input
// device, the playback volume for an output device, on the scale 0..65535. Each call opens the
// card's mixer, does its work and closes it again; any thread. The virtual output's volume is
// its own (platform/winmm/VirtualOutput.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/winmm/WaveDevices.h"

namespace orbusta {

// The mixer control that carries the volume of device Index (negative: the default device's
// card), for example "Capture" or "Master"; empty when the card has none.
std::string MixerVolumeControl(TWaveDirection Direction, int32_t Index);
// The volume of every channel of that control; false when there is no device or no control.
bool MixerSetVolume(TWaveDirection Direction, int32_t Index, uint32_t Value);
// The volume of its first channel; false (Value untouched) when there is none.
bool MixerGetVolume(TWaveDirection Direction, int32_t Index, uint32_t& Value);

}  // namespace orbusta
