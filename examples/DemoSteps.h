// The steps of orbusta-demo, one per area of the library. Each prints what it did and
// returns false when something went wrong. They run on the main thread, in order.
#pragma once

#include <string>

#include "DemoWebCam.h"  // the web-camera step

namespace demo {

// Draws a test frame and writes it as 24-bit BMP, 32-bit BMP and PNG into OutputDir.
bool DrawAndSaveTestFrame(const std::string& OutputDir);

// Starts worker threads that post messages and shows them delivered on the main thread.
bool DeliverMessagesFromWorkers();

}  // namespace demo
