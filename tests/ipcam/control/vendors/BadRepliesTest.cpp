// Bad replies, one table per interface: a simulated camera that leaves out its keys, sends a
// 10 MB value, "abc" for a number, random bytes, a cut-off reply, a 200 login page, a body past
// the 1 MiB bound or stalls. Each read fails with a text naming the request, reports it through
// OnError, leaves the group as it was and leaves the commands unlocked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/MZkCameraParameters.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

struct TInterface {
    const char* Kind;
    TZkCameraType Maker;
    TZkProtocolVersion Version;
    TZkCamPropertyGroup Group;
    const char* Request;                           // the script or command the failure text names
    std::function<std::string(TZkCamera&)> Value;  // a value of the group the read would change
    bool Numbers;                                  // the reply holds numbers ("abc" for one must fail)
    bool Closed;                                   // the reply closes its elements (a cut-off reply must fail)
};

const TInterface kInterfaces[] = {
    {"foscam1", zkctFoscam, zkpvVer1, zkcpImageSettings, "get_camera_params",
     [](TZkCamera& c) {
         return std::to_string(c.ImageValues().Brightness) + "/" + std::to_string(c.ImageValues().Contrast);
     },
     true, false},
    {"foscam2", zkctFoscam, zkpvVer1_2, zkcpPTZSettings, "getPTZSpeed",
     [](TZkCamera& c) { return std::to_string(c.Parameters().PTZSettings().PatrolUpRate()); }, true, true},
    {"panasonic", zkctPanasonic, zkpvVer1, zkcpImageSettings, "Get",
     [](TZkCamera& c) { return std::to_string(c.ImageValues().Brightness); }, true, false},
    {"dlink", zkctDLink, zkpvVer1, zkcpParameters, "isystem.cgi",
     [](TZkCamera& c) { return c.Parameters().ID() + "/" + c.Parameters().Alias(); }, false, false},
    {"axis", zkctAxis, zkpvVer1, zkcpImageSettings, "com/ptz",
     [](TZkCamera& c) { return std::to_string(c.ImageValues().Brightness); }, true, false},
    {"mobotix", zkctMobotix, zkpvVer1, zkcpImageSettings, "control",
     [](TZkCamera& c) { return std::to_string(c.ImageValues().Brightness); }, true, false},
};

TEST(BadReplies, EveryBadReplyFailsTheReadAndChangesNothing) {
    const char* const modes[] = {"missing-keys", "huge-value", "abc",      "random",
                                 "truncated",    "login-page", "oversize", "stall"};
    for (const TInterface& i : kInterfaces) {
        for (const char* mode : modes) {
            const std::string m = mode;
            // A name=value list cut in two is a shorter list (its missing keys take their
            // defaults); a reply of texts only has no number to spoil.
            if ((m == "truncated" && !i.Closed) || (m == "abc" && !i.Numbers)) continue;
            SCOPED_TRACE(std::string(i.Kind) + " " + mode);
            TSimCamera sim(i.Kind, {"--bad", mode, "--stall", "10"});
            TZkCamera camera;
            SetUpDetected(camera, sim.Port(), {i.Maker}, i.Version, "admin", "admin-pw", uaAdmin);
            std::vector<std::string> errors;
            camera.OnError = [&](TObject*, TZkCamErrorSource, int32_t, const std::string& Text, bool&) {
                errors.push_back(Text);
            };
            const std::string before = i.Value(camera);
            EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&camera, i.Group));
            EXPECT_EQ(i.Value(camera), before);
            EXPECT_EQ(errors.size(), 1u);
            for (const std::string& e : errors) {
                EXPECT_NE(e.find(i.Request), std::string::npos) << e;
                EXPECT_EQ(e.find("admin-pw"), std::string::npos) << e;
            }
            EXPECT_FALSE(camera.AreCommandsLocked());
        }
    }
}

}  // namespace
