// The control interface of first-generation Foscam cameras (one CGI script per
// function, name=value replies). A class of class-level operations, called
// through the control facade (and by detection); no state, any thread.
#pragma once

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

// Until its operations are declared here the interface answers nothing (TZkVendorAPIBase).
class TZkFoscamAPI_Ver1 : public TZkVendorAPIBase {};

}  // namespace orbusta
