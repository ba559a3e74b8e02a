// The recorder step of orbusta-demo: an application-fed camera and a tone generator standing in
// for a microphone are recorded into an MP4 file (H.264 and AAC). Runs on the main thread; the
// frames and the tone arrive on their own threads.
#pragma once

#include <string>

namespace demo {

// Records about three seconds into OutputDir/recording.mp4 and reports what was written.
bool RecordCameraAndTone(const std::string& OutputDir);

}  // namespace demo
