// The web-camera step of orbusta-demo: plays the first web camera for a moment into a counting
// consumer and saves its last frame, or says that there is none. Main thread; frames arrive on
// the capture device's streaming thread.
#pragma once

#include <string>

namespace demo {

// True when no web camera exists (nothing to show) or when the first one delivered frames;
// writes webcam.bmp into OutputDir.
bool PlayFirstWebCamera(const std::string& OutputDir);

}  // namespace demo
