// The receiver step of orbusta-demo: an application-fed camera streams through a sender over
// TCP on 127.0.0.1 to a receiver, whose viewer is painted and written as a PNG file. Runs on
// the main thread; camera, sender and receiver each work on threads of their own.
#pragma once

#include <string>

namespace demo {

// Streams the camera's frames to the receiver until frames arrived (or a time limit passed),
// prints what was sent and received and writes the receiver's viewer as receiver-viewer.png
// into OutputDir. True when frames arrived and the viewer painted one.
bool StreamCameraToReceiver(const std::string& OutputDir);

}  // namespace demo
