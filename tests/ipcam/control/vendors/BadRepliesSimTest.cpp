// Bad replies per vendor interface, from the simulated cameras' misbehaviours: every reply that
// is not the camera's own (noise, a login page, "abc" for numbers, a value or body past the
// limits, an XML reply cut in half, a stall) fails the read with a clear text, leaves the camera's
// settings as they were and leaves the command lock free. (A reply that lacks some keys is the
// camera's: they take their defaults; CamReplyTest shows it.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

struct TInterface {
    const char* Kind;
    TZkCameraTypes Makers;
    TZkProtocolVersion Version;
    TZkCamPropertyGroup Group;
};

// What the read may have changed: the image settings and the root's identity.
std::string Snapshot(TZkCamera& Camera) {
    const TZkCamImageValues v = Camera.ImageValues();
    return std::to_string(v.Brightness) + "/" + std::to_string(v.Contrast) + "/" + std::to_string(v.Hue) + "/" +
           std::to_string(v.Flip) + "/" + std::to_string(v.VideoResolution) + "/" + Camera.Parameters().ID() + "/" +
           Camera.Parameters().Alias() + "/" + Camera.Parameters().Version();
}

TEST(BadRepliesSim, EveryInterfaceFailsClearlyAndChangesNothing) {
    const TInterface interfaces[] = {{"foscam1", {zkctFoscam}, zkpvVer1, zkcpImageSettings},
                                     {"foscam2", {zkctFoscam}, zkpvVer1_2, zkcpImageSettings},
                                     {"panasonic", {zkctPanasonic}, zkpvVer1, zkcpImageSettings},
                                     {"dlink", {zkctDLink}, zkpvVer1, zkcpParameters},
                                     {"axis", {zkctAxis}, zkpvVer1, zkcpImageSettings},
                                     {"mobotix", {zkctMobotix}, zkpvVer1, zkcpImageSettings}};
    const char* modes[] = {"huge-value", "abc", "random", "login-page", "oversize", "stall", "truncated"};
    for (const TInterface& i : interfaces) {
        for (const char* mode : modes) {
            // The D-Link parameters hold only texts: "abc" for every number leaves them as they are.
            if (std::string(i.Kind) == "dlink" && std::string(mode) == "abc") continue;
            // A name=value reply cut short with a length that matches the cut reads as a shorter
            // reply (its missing keys at their defaults); only XML shows where it was cut.
            if (std::string(mode) == "truncated" && std::string(i.Kind) != "foscam2") continue;
            SCOPED_TRACE(std::string(i.Kind) + " " + mode);
            TSimCamera sim(i.Kind, {"--bad", mode, "--stall", "3"});
            TZkCamera camera;
            SetUpDetected(camera, sim.Port(), i.Makers, i.Version, "admin", "admin-pw", uaAdmin);
            camera.DoSetBrightness(11);
            camera.Parameters().SetID("before");
            std::vector<std::string> errors;
            camera.OnError = [&](TObject*, TZkCamErrorSource, int32_t, const std::string& Text, bool&) {
                errors.push_back(Text);
            };
            const std::string before = Snapshot(camera);
            EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&camera, i.Group));
            EXPECT_EQ(Snapshot(camera), before);
            EXPECT_FALSE(camera.AreCommandsLocked());
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_FALSE(errors[0].empty());
            EXPECT_EQ(errors[0].find("admin-pw"), std::string::npos) << "no password in an error";
        }
    }
}

}  // namespace
