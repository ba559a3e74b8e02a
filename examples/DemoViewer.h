// The viewer step of orbusta-demo: a camera fed by the application shows a frame in a
// viewer, and the painted viewer is written as a PNG file. Runs on the main thread.
#pragma once

#include <string>

namespace demo {

// Feeds a drawn frame to a camera from a worker thread, pumps the main loop until the
// camera's viewer painted it and writes the viewer as viewer.png into OutputDir.
bool ShowViewer(const std::string& OutputDir);

}  // namespace demo
