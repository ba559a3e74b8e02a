// The camera step of orbusta-demo: an application-fed camera whose frames the demo draws in
// OnNewImage runs into a small consumer, writes its multipart MJPEG file and a snapshot.
// Runs on the main thread; the frames are drawn and delivered on the camera's worker thread.
#pragma once

#include <string>

namespace demo {

// Plays the camera for about two seconds at 25 frames a second, then stops it and writes
// camera.mjpeg (every delivered frame) and snapshot.jpg (the last one) into OutputDir.
bool RunApplicationFedCamera(const std::string& OutputDir);

}  // namespace demo
