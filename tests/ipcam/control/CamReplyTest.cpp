// Reading camera replies: the strict key=value and XML readers (boundaries, limits, numbers,
// cut-off elements) and a read through the facade against every kind of bad reply a camera or
// an impostor may send: each fails with a text naming the request and the key, leaves the
// camera's settings as they were and leaves the command lock free.
#include <gtest/gtest.h>

#include "ipcam/control/CamControlTestRig.h"
#include "ipcam/control/MZkCamReply.h"

namespace orbusta {
namespace {

using ctltest::TControlledCamera;
using ctltest::TControlPeer;

// Key=value and XML replies are read through the same calls. The first half checks good replies,
// the second checks that a bad value leaves an error that names what was wrong.
TEST(CamReply, KeysAreFoundAtANameBoundaryOnly) {
    // Puts xbrightness before brightness, so a plain substring search would answer 1 where 2 is
    // expected. It also mixes newline, semicolon and ampersand as separators and quotes one value.
    TZkCamReply kv("get_params", "var xbrightness=1;\nbrightness=2;root.ptz=yes&alias='porch';\r\n",
                   TZkCamReply::rfKeyValue);
    EXPECT_EQ(kv.Int("brightness", 0), 2);
    EXPECT_TRUE(kv.Bool("ptz")) << "a dot is a boundary: Axis keys carry a root. prefix";
    EXPECT_TRUE(kv.Bool("root.ptz"));
    EXPECT_EQ(kv.Text("alias"), "porch");
    EXPECT_EQ(kv.Int("contrast", 4), 4) << "a missing key takes the default";
    // This is the tail of brightness, so finding it would mean a match in the middle of a name.
    EXPECT_FALSE(kv.Has("rightness"));
    EXPECT_TRUE(kv.Ok());

    TZkCamReply xml("getImageSetting", "<CGI_Result><result>0</result><brightness>55</brightness></CGI_Result>",
                    TZkCamReply::rfXML);
    EXPECT_EQ(xml.Int("brightness", 0), 55);
    xml.RequireElement("CGI_Result");
    EXPECT_TRUE(xml.Ok());

    // A number must be whole: 12x is refused, not cut to 12, and 99999999999 is past the 32-bit
    // maximum of 2147483647. In the unclosed element, 4 could be the start of a longer number.
    const struct {
        const char* Text;
        TZkCamReply::TForm Form;
        const char* Key;
        const char* Error;
    } bad[] = {
        {"brightness=abc;", TZkCamReply::rfKeyValue, "brightness", "getX: key \"brightness\": \"abc\" is not a number"},
        {"brightness=12x;", TZkCamReply::rfKeyValue, "brightness", "is not a number"},
        {"brightness=99999999999;", TZkCamReply::rfKeyValue, "brightness", "out of range"},
        {"<a><brightness>4", TZkCamReply::rfXML, "brightness", "not closed"},
        {"flag=maybe", TZkCamReply::rfKeyValue, "flag", "not a switch value"}};
    for (const auto& b : bad) {
        TZkCamReply r("getX", b.Text, b.Form);
        if (std::string(b.Key) == "flag") r.Bool(b.Key);
        else r.Int(b.Key, 7);
        EXPECT_FALSE(r.Ok()) << b.Text;
        EXPECT_NE(r.Error().find(b.Error), std::string::npos) << r.Error();
    }
    // One byte past the limit drops the whole value: Text answers the default "d", not the first
    // kZkCamMaxValueBytes letters.
    TZkCamReply longValue("getX", "alias=" + std::string(kZkCamMaxValueBytes + 1, 'a'), TZkCamReply::rfKeyValue);
    EXPECT_EQ(longValue.Text("alias", "d"), "d");
    EXPECT_FALSE(longValue.Ok());
    // A missing key alone is no error, so Int leaves the reader without one here. RequireSomeKey
    // is what turns a page with no known key into a failure.
    TZkCamReply none("getX", "<html>login</html>", TZkCamReply::rfKeyValue);
    none.Int("brightness", 1);
    none.RequireSomeKey();
    EXPECT_NE(none.Error().find("none of the expected keys"), std::string::npos);
}

// The read the facade runs in these tests: brightness, contrast and hue of the image group.
std::string gReplyURL;
// ReadImage takes its URL and form from these two globals because its parameters carry neither.
// Set both before each read.
TZkCamReply::TForm gReplyForm = TZkCamReply::rfKeyValue;

// Into.Image may be partly filled when this answers false, so the caller must use it only on true.
bool ReadImage(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    Flag.store(false);
    std::string body;
    if (!ZkCamFetchReply(Camera, gReplyURL, "get_camera_params", &Flag, false, body, Into.Error)) return false;
    TZkCamReply reply("get_camera_params", body, gReplyForm);
    Into.Image.Brightness = reply.Int("brightness", 128);
    Into.Image.Contrast = reply.Int("contrast", 4);
    Into.Image.Hue = reply.Int("hue", 50);
    // Comes after the three lookups: without it, a page holding none of the keys would pass as
    // 128, 4 and 50.
    reply.RequireSomeKey();
    if (!reply.Ok()) Into.Error = reply.Error();
    return reply.Ok();
}

TEST(CamReply, EveryBadReplyFailsClearlyAndChangesNothing) {
    TControlPeer peer({"--stall-s", "3"});
    ASSERT_NE(peer.Port(), 0) << "the control peer (python3) did not start";
    // In a failing row the three numbers are not checked. Where a good reply lacks a key, the row
    // expects ReadImage's default: 4 for contrast and 50 for hue in "missing", 50 for hue in
    // "xml".
    struct TCase {
        const char* Kind;
        TZkCamReply::TForm Form;
        const char* Error;  // empty: the read succeeds
        int32_t Brightness, Contrast, Hue;
    } cases[] = {
        {"good", TZkCamReply::rfKeyValue, "", 40, 3, 7},
        {"missing", TZkCamReply::rfKeyValue, "", 40, 4, 50},
        {"xml", TZkCamReply::rfXML, "", 40, 3, 50},
        {"huge", TZkCamReply::rfKeyValue, "get_camera_params: the reply is longer than", 0, 0, 0},
        {"pastcap", TZkCamReply::rfKeyValue, "get_camera_params: the reply is longer than", 0, 0, 0},
        {"abc", TZkCamReply::rfKeyValue, "get_camera_params: key \"brightness\": \"abc\" is not a number", 0, 0, 0},
        {"random", TZkCamReply::rfKeyValue, "none of the expected keys", 0, 0, 0},
        {"login", TZkCamReply::rfKeyValue, "none of the expected keys", 0, 0, 0},
        {"truncxml", TZkCamReply::rfXML, "key \"contrast\": the element is not closed", 0, 0, 0},
        {"stall", TZkCamReply::rfKeyValue, "the reply stopped before its end", 0, 0, 0},
        {"nothing-here", TZkCamReply::rfKeyValue, "status 404", 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Kind);
        TControlledCamera cam(zksmWait, peer.Port());
        // 11 differs both from the 40 of the good rows and from ReadImage's default of 128, so any
        // write by a failed read would show.
        cam.Camera->DoSetBrightness(11);
        gReplyURL = peer.URL(std::string("/reply/") + c.Kind);
        gReplyForm = c.Form;
        const bool ok = TZkIPCameraAPI::GetFromCameraWith(cam.Camera.get(), zkcpImageSettings, ReadImage);
        // Checked before the rows part ways, because a lock left held after either outcome would
        // block later commands.
        EXPECT_FALSE(cam.Camera->AreCommandsLocked());
        if (c.Error[0] == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(cam.Camera->Brightness(), c.Brightness);
            EXPECT_EQ(cam.Camera->Contrast(), c.Contrast);
            EXPECT_EQ(cam.Camera->Hue(), c.Hue);
            EXPECT_TRUE(cam.ErrorTexts.empty());
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(cam.Camera->Brightness(), 11) << "a failed read changes nothing";
        EXPECT_EQ(cam.Camera->Contrast(), 4);
        ASSERT_EQ(cam.ErrorTexts.size(), 1u);
        EXPECT_NE(cam.ErrorTexts[0].find(c.Error), std::string::npos) << cam.ErrorTexts[0];
        // Each failing row expects the same code, so only the text tells the causes apart.
        EXPECT_EQ(cam.ErrorCodes[0], TZkCamera::kControlErrorBase + 1);
    }
}

}  // namespace
}  // namespace orbusta
