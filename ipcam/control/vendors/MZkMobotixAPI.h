// The control interface of Mobotix cameras. A class of class-level operations, called
// through the control facade (and by detection); no state, any thread.
#pragma once

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

// Until its operations are declared here the interface answers nothing (TZkVendorAPIBase).
class TZkMobotixAPI : public TZkVendorAPIBase {};

}  // namespace orbusta
