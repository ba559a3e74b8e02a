// The control interface of D-Link cameras. A class of class-level operations, called
// through the control facade (and by detection); no state, any thread.
#pragma once

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

// Until its operations are declared here the interface answers nothing (TZkVendorAPIBase).
class TZkDLinkAPI : public TZkVendorAPIBase {};

}  // namespace orbusta
