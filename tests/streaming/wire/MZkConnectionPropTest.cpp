// Connection, compression and send options: defaults, the per-kind look-ups (with the word 0
// of a channel that has not named its kind yet) and the twelve-value Assign.
#include "streaming/wire/MZkConnectionProp.h"

#include <gtest/gtest.h>

#include "streaming/sender/MZkSenderOptions.h"

namespace orbusta {
namespace {

TEST(ConnectionOptions, LookupsByKind) {
    TZkConnectionProperties sender;
    TZkReceiverConnectionProperties receiver;
    // Kind words are single bits: 1 video, 2 audio, 4 data, 8 commands, 16 files. The other words
    // tried here get the command values. The whole word is compared, so 0x0101 gives 15000 and not
    // video's 3000: flag bits have to be stripped before the call.
    struct Case {
        uint16_t Kind;
        int32_t SenderTimeout, ReceiverTimeout;
        bool Blocking;
    } cases[] = {
        {1, 3000, 15000, false},  {2, 3000, 15000, false}, {4, 10000, 15000, false}, {8, 15000, 15000, true},
        {16, 10000, 15000, true}, {0, 15000, 15000, true}, {3, 15000, 15000, true},  {0x0101, 15000, 15000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        EXPECT_EQ(GetTimeOut(sender, c.Kind), c.SenderTimeout);
        EXPECT_EQ(GetTimeOut(receiver, c.Kind), c.ReceiverTimeout);
        EXPECT_EQ(GetUseBlocking(sender, c.Kind), c.Blocking);
        EXPECT_EQ(GetUseBlocking(receiver, c.Kind), c.Blocking);
    }
    // The look-up gives 0 while blocking connect is off, although 3000 is stored; switching
    // blocking on brings the stored value out.
    EXPECT_EQ(GetConnectTimeOut(sender), 0);
    EXPECT_EQ(receiver.ConnectTimeout(), 3000);
    sender.SetUseBlockingSocketsForConnect(true);
    EXPECT_EQ(GetConnectTimeOut(sender), 3000);
    sender.SetConnectTimeout(1234);
    EXPECT_EQ(GetConnectTimeOut(sender), 1234);

    // Each setter reaches the look-up of its own kind only.
    sender.SetDataTimeout(7);
    sender.SetUseBlockingSocketsForAudio(true);
    // Data and files both started at 10000, so the unchanged file value shows that the two are
    // stored apart.
    EXPECT_EQ(GetTimeOut(sender, 4), 7);
    EXPECT_EQ(GetTimeOut(sender, 16), 10000);
    EXPECT_TRUE(GetUseBlocking(sender, 2));
    EXPECT_FALSE(GetUseBlocking(sender, 1));
}

TEST(ConnectionOptions, AssignCopiesAllTwelveValues) {
    TZkReceiverConnectionProperties source;
    // Six different timeouts, and switches set opposite to their defaults, so a value left out or
    // a timeout copied to the wrong field shows up below.
    source.SetConnectTimeout(1);
    source.SetVideoTimeout(2);
    source.SetAudioTimeout(3);
    source.SetCmdTimeout(4);
    source.SetDataTimeout(5);
    source.SetFileTimeout(6);
    source.SetUseBlockingSocketsForConnect(true);
    source.SetUseBlockingSocketsForVideo(true);
    source.SetUseBlockingSocketsForAudio(true);
    source.SetUseBlockingSocketsForCmd(false);
    source.SetUseBlockingSocketsForData(true);
    source.SetUseBlockingSocketsForFile(false);
    // Declared before target so that it is destroyed after it. Assign copies the settings and must
    // leave the target's owner as it was.
    TComponent owner;
    TZkConnectionProperties target(&owner);
    target.Assign(&source);
    EXPECT_EQ(target.GetOwner(), &owner);
    EXPECT_EQ(target.ConnectTimeout(), 1);
    EXPECT_EQ(GetTimeOut(target, 1), 2);
    EXPECT_EQ(GetTimeOut(target, 2), 3);
    EXPECT_EQ(GetTimeOut(target, 8), 4);
    EXPECT_EQ(GetTimeOut(target, 4), 5);
    EXPECT_EQ(GetTimeOut(target, 16), 6);
    EXPECT_TRUE(target.UseBlockingSocketsForConnect());
    EXPECT_TRUE(GetUseBlocking(target, 1));
    EXPECT_TRUE(GetUseBlocking(target, 2));
    EXPECT_FALSE(GetUseBlocking(target, 8));
    EXPECT_TRUE(GetUseBlocking(target, 4));
    EXPECT_FALSE(GetUseBlocking(target, 16));

    // Options of an unrelated class are refused, and the connect timeout of 1 is still there
    // afterwards.
    TZkCompressionOptions other;
    EXPECT_THROW(target.Assign(&other), EConvertError);
    EXPECT_EQ(target.ConnectTimeout(), 1);
}

TEST(SendAndCompressionOptions, DefaultsAndLookups) {
    TZkCompressionOptions compression;
    EXPECT_EQ(compression.Video(), zktcNone);
    EXPECT_EQ(compression.FileData(), zktcNone);
    compression.SetCmd(zktcFully);
    EXPECT_EQ(compression.Cmd(), zktcFully);

    TZkSendOptions send;
    // Word 0 names no kind and 31 has all five kind bits set; both get the stream type.
    for (uint16_t kind : {0, 1, 2, 4, 8, 16, 31}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(SendTypeForDataType(send, kind), zkmvstStream);
    }
    // With video changed, word 3 still gives the stream type below: it is not taken as video plus
    // audio.
    send.SetVideo(zkmvstOnlyCurrentData);
    send.SetFileData(zkmvstOnlyCurrentData);
    struct Case {
        uint16_t Kind;
        TZkMSendType Want;
    } cases[] = {{1, zkmvstOnlyCurrentData}, {2, zkmvstStream},           {4, zkmvstStream},
                 {8, zkmvstStream},          {16, zkmvstOnlyCurrentData}, {3, zkmvstStream}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        EXPECT_EQ(SendTypeForDataType(send, c.Kind), c.Want);
    }
}

}  // namespace
}  // namespace orbusta
