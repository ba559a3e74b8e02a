// The FFmpeg engine's audio file writer: one audio-only TZkMFFMPEG encoder with the track that
// gathers converted samples into whole encoder frames. Installed as the library's audio file
// writer when the library loads; a writer is owned by the recording that made it and called
// from one thread at a time.
#pragma once

#include "foundation/audio/MZkAudioFileWriter.h"

namespace orbusta {

// Installs the FFmpeg writer as the library's audio file writer (done at load time); it makes
// writers while FFmpeg can be used.
void ZkInstallFFmpegAudioFileWriter();

}  // namespace orbusta
