// The checked camera reply reader: name boundaries in the three reply forms, the whole-reply
// refusals, and failed conversions that name the request and the key.
#include <gtest/gtest.h>

#include <string>

#include "foundation/net/MZkReplyReader.h"

using namespace orbusta;

namespace {

struct TLookup {
    const char* Reply;
    TZkReplyForm Form;
    const char* Name;
    bool Has;
    const char* Value;
};

TEST(ReplyReader, NamesMatchAtABoundaryOnly) {
    const TLookup cases[] = {
        {"ssid=home\nid=cam1\n", TZkReplyForm::KeyValue, "id", true, "cam1"},
        {"ssid=home\n", TZkReplyForm::KeyValue, "id", false, ""},
        {"var id='cam1';\nvar alias='Hall';\n", TZkReplyForm::KeyValue, "alias", true, "Hall"},
        {"root.Properties.Firmware.Version=5.40\n", TZkReplyForm::KeyValue, "Firmware.Version", true, "5.40"},
        {"root.Properties.Firmware.Version=5.40\n", TZkReplyForm::KeyValue, "Version", true, "5.40"},
        {"root.Properties.Firmware.Version=5.40\n", TZkReplyForm::KeyValue, "ware.Version", false, ""},
        {"root.PTZ.A=1\r\nBRIGHTNESS=5000\r\n", TZkReplyForm::KeyValue, "brightness", true, "5000"},
        {"admin=\"root,adm\"\nviewer=\"x\"\n", TZkReplyForm::KeyValue, "admin", true, "root,adm"},
        {"a=1;b=2", TZkReplyForm::KeyValue, "b", true, "2"},
        {"a=first\na=second\n", TZkReplyForm::KeyValue, "a", true, "first"},
        {"<CGI_Result><result>0</result><devName>Hall</devName></CGI_Result>", TZkReplyForm::Xml, "devName", true,
         "Hall"},
        {"<CGI_Result><devName>Hall</CGI_Result>", TZkReplyForm::Xml, "devName", false, ""},
        {"<usr1>a+2</usr1><usr10>b</usr10>", TZkReplyForm::Xml, "usr1", true, "a+2"},
        {"Func:Bright\r\nData:4\r\n", TZkReplyForm::Colon, "Data", true, "4"},
        {"Func:Bright\r\nXData:4\r\n", TZkReplyForm::Colon, "Data", false, ""},
        {"Data: 4\n", TZkReplyForm::Colon, "Data", true, " 4"},
    };
    for (const TLookup& c : cases) {
        TZkReplyReader r(c.Reply, c.Form, "get_params");
        EXPECT_EQ(r.Has(c.Name), c.Has) << c.Reply << " / " << c.Name;
        EXPECT_EQ(r.Text(c.Name, ""), c.Value) << c.Reply << " / " << c.Name;
        EXPECT_TRUE(r.Ok()) << r.Error();
    }
}

TEST(ReplyReader, WholeRepliesThatAreNoCameraReplyAreRefused) {
    const std::string big(kZkReplyMaxBytes + 1, 'a');
    const struct {
        std::string Reply;
        const char* Why;
    } cases[] = {
        {"", "empty"},
        {big, "exceeds"},
        {std::string("id=1\n\x01\x02\x00z", 9), "not text"},
        {"  <HTML><head><title>Login</title></head></html>", "HTML page"},
        {"<!DOCTYPE html><html></html>", "HTML page"},
    };
    for (const auto& c : cases) {
        TZkReplyReader r(c.Reply, TZkReplyForm::KeyValue, "get_params");
        EXPECT_FALSE(r.Ok()) << c.Why;
        EXPECT_NE(r.Error().find("get_params: "), std::string::npos) << r.Error();
        EXPECT_NE(r.Error().find(c.Why), std::string::npos) << r.Error();
        EXPECT_FALSE(r.Has("id"));
    }
    TZkReplyReader exact(std::string(kZkReplyMaxBytes - 4, 'x') + "\nn=1", TZkReplyForm::KeyValue, "r");
    EXPECT_TRUE(exact.Ok());
    EXPECT_EQ(exact.Int("n", 0), 1);
}

TEST(ReplyReader, ConversionsFailWithTheKeyAndKeepTheFirstFailure) {
    TZkReplyReader r("port=abc\nmask=255.0\nmode=7\nbig=99999999999\nempty=\nflag=yes\nbad=maybe\n",
                     TZkReplyForm::KeyValue, "get_params");
    EXPECT_EQ(r.Int("mode", 0), 7);
    EXPECT_EQ(r.Int("missing", 42), 42);
    EXPECT_EQ(r.Int("empty", 5), 5);
    EXPECT_TRUE(r.Bool("flag"));
    EXPECT_FALSE(r.Bool("missing"));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Int("port", 80), 80);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Error(), "get_params: the value of port is not a number");
    EXPECT_EQ(r.Int("big", 1), 1);
    EXPECT_EQ(r.Error(), "get_params: the value of port is not a number");

    TZkReplyReader range("big=99999999999\n", TZkReplyForm::KeyValue, "r");
    EXPECT_EQ(range.Int64("big", 1), 99999999999LL);
    range.Int("big", 0);
    EXPECT_EQ(range.Error(), "r: the value of big is out of range");
    TZkReplyReader word("bad=maybe\n", TZkReplyForm::KeyValue, "r");
    EXPECT_FALSE(word.Bool("bad"));
    EXPECT_EQ(word.Error(), "r: the value of bad is not a number");
}

TEST(ReplyReader, AnOverlongValueFailsItsKey) {
    const std::string reply = "alias=" + std::string(kZkReplyMaxValue + 1, 'A') + "\nid=7\n";
    TZkReplyReader r(reply, TZkReplyForm::KeyValue, "get_params");
    EXPECT_EQ(r.Text("id"), "7");
    EXPECT_EQ(r.Text("alias", "keep"), "keep");
    EXPECT_EQ(r.Error(), "get_params: the value of alias exceeds 4096 bytes");
    TZkReplyReader fits("alias=" + std::string(kZkReplyMaxValue, 'A') + "\n", TZkReplyForm::KeyValue, "r");
    EXPECT_EQ(fits.Text("alias").size(), kZkReplyMaxValue);
    EXPECT_TRUE(fits.Ok());
}

TEST(ReplyReader, WholeNumbers) {
    const struct {
        const char* Text;
        bool Ok;
        int64_t Value;
    } cases[] = {{"0", true, 0},
                 {" -12 ", true, -12},
                 {"+5", true, 5},
                 {"9223372036854775807", true, INT64_MAX},
                 {"-9223372036854775808", true, INT64_MIN},
                 {"9223372036854775808", false, 0},
                 {"1.5", false, 0},
                 {"-", false, 0},
                 {"", false, 0},
                 {"12a", false, 0}};
    for (const auto& c : cases) {
        int64_t v = 0;
        EXPECT_EQ(ZkParseInt64(c.Text, v), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << c.Text;
        }
    }
}

}  // namespace
