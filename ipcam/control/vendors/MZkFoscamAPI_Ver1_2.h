// The control interface of CGI-proxy Foscam cameras (one CGI proxy taking a
// command name, XML replies). A class of class-level operations, called
// through the control facade (and by detection); no state, any thread.
#pragma once

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

// Until its operations are declared here the interface answers nothing (TZkVendorAPIBase).
class TZkFoscamAPI_Ver1_2 : public TZkVendorAPIBase {};

}  // namespace orbusta
