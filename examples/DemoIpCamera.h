// The IP-camera step of orbusta-demo: a camera plays an HTTP MJPEG (or other) stream URL
// through its stream worker into a counting consumer and saves a snapshot. Without a URL it
// plays a local camera served by FFmpeg's own HTTP server, when ffmpeg is installed.
// Runs on the main thread; frames arrive on the camera's worker threads.
#pragma once

#include <string>

namespace demo {

// Plays URL (or the local FFmpeg camera when URL is empty) for up to 50 frames and writes
// ipcamera.jpg into OutputDir.
bool PlayIpCamera(const std::string& OutputDir, const std::string& URL);

}  // namespace demo
