// The sender's commands over loopback TCP: every media-server request read back from the wire
// by the Python wire reader (names, parameter types and values), the compression chosen per
// command, the sequence of sent reports from two threads, lost commands (locked, a closed
// connection), the media-access requests posted from another thread, and the password that
// travels but never reaches the dump.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "platform/vcl/Thread.h"
#include "streaming/sender/MZkSender.h"
#include "support/CommandOutput.h"
#include "support/DrainSink.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// The path is built from the source directory macro, so the reader script is found whatever
// directory the tests run from.
const std::string kWire = std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools/zk_wire.py";

// The three values differ so that a swapped or repeated GUID shows up on the wire. In braced text
// form each is 38 characters, which is the size=38 in the expected parameter lines.
const TGUID kG1 = StringToGUIDA("{11111111-2222-3333-4444-555555555555}");
const TGUID kG2 = StringToGUIDA("{0A0B0C0D-0E0F-1011-1213-141516171819}");
const TGUID kG3 = StringToGUIDA("{ABCDEF01-2345-6789-ABCD-EF0123456789}");

// Builds a command with a name and no parameters. The caller owns it until SendCmd takes the
// pointer.
std::unique_ptr<TZkCmd> Named(const std::string& Name) {
    auto c = std::make_unique<TZkCmd>();
    c->SetCmd(Name);
    return c;
}

// A sender aimed at a drain sink, with its reports recorded (any thread).
struct TRig {
    // Declared ahead of S because the constructor needs its port, and because members are
    // destroyed in reverse order, so the sender goes away while its peer still exists.
    test::TDrainSink Sink;
    std::unique_ptr<TZkCamSender> S;
    std::mutex Lock;
    std::vector<std::string> Sent;                  // names, in report order
    std::vector<std::pair<std::string, int>> Lost;  // names and codes
    // Counts sent and lost commands together. It is atomic so that Settle can poll it without
    // taking Lock.
    std::atomic<int> Reports{0};

    TRig() {
        S = test::MakeLoopbackSender(zkpTCP, Sink.Port);
        S->SetShowCmd(true);
        // The name is stored before the counter rises, both under Lock. A test that sees the count
        // and then takes Lock therefore finds the matching entry in Sent.
        S->OnSentCmd = [this](TObject*, TZkSessionKey, TZkCmd* C, const TGUID&, const TGUID&, const TGUID&, uint16_t) {
            std::lock_guard<std::mutex> l(Lock);
            Sent.push_back(C->Cmd());
            ++Reports;
        };
        // One call may carry several lost commands. Each becomes its own entry with the shared
        // code, and Reports grows by the number of items, so three losses count as three however
        // they are batched.
        S->OnLostCommand = [this](TObject*, const std::vector<TObject*>& Items, int32_t Code) {
            std::lock_guard<std::mutex> l(Lock);
            for (TObject* o : Items) Lost.emplace_back(static_cast<TZkCmdInfo*>(o)->Cmd->Cmd(), Code);
            Reports += int(Items.size());
        };
    }
    // Waits until every command queued so far has been reported and the sink has its bytes.
    bool Settle(int Expected) {
        // The test is "at least Expected", so surplus reports pass here and callers compare the
        // list sizes themselves. Only channel 0's queue is examined, and the sink's byte count is
        // not, which is why tests that read the wire wait for the sink as well.
        return PumpUntil([&] { return Reports.load() >= Expected && S->PendingCmdCount(0) == 0; }, 10000);
    }
    // The content lines of everything the sink received.
    std::string Wire() { return test::RunWireReader(kWire, "cmd", "content", Sink.AllBytes()); }
};

// Each request method, and the lines the wire reader must print for its command.
struct TRequestCase {
    const char* Name;
    std::function<void(TZkCamSender&)> Call;
    // Each listed line must appear in full, but its position is not checked and unlisted lines are
    // ignored. A case may therefore give only the command line, whose params count still pins the
    // number of parameters.
    std::vector<std::string> Lines;
};

std::string G(const TGUID& g) { return GUIDToStringA(g); }

// The cases also pin argument handling. The bool of GetUsersFromGroup selects between two command
// names, and JoinGroup leaves out empty user data and an empty password: four parameters without
// them, five once "desk 4" is given.
std::vector<TRequestCase> RequestCases() {
    return {
        {"GetGroupInfo",
         [](TZkCamSender& s) { s.GetGroupInfo(kG1); },
         {"cmd name=ZKS_GET_GROUP_INFO params=1", "param name=GUIDGroup type=1 size=38 value=" + G(kG1)}},
        {"GetAllGroups", [](TZkCamSender& s) { s.GetAllGroups(); }, {"cmd name=ZKS_GET_ALL_GROUPS params=0"}},
        {"GetAllUsers", [](TZkCamSender& s) { s.GetAllUsers(); }, {"cmd name=ZKS_GET_ALL_USERS params=0"}},
        {"GetAllOnlineUsers", [](TZkCamSender& s) { s.GetAllOnlineUsers(); }, {"cmd name=ZKS_GET_ALL_ONLINE params=0"}},
        {"RestartServer", [](TZkCamSender& s) { s.RestartServer(); }, {"cmd name=ZKS_RESTART_SERVER params=0"}},
        {"GetUsersFromGroupOnline",
         [](TZkCamSender& s) { s.GetUsersFromGroup(kG2, true); },
         {"cmd name=ZKS_LIST_USER_GROUP_ONLINE params=1", "param name=GUIDGroup type=1 size=38 value=" + G(kG2)}},
        {"GetUsersFromGroup",
         [](TZkCamSender& s) { s.GetUsersFromGroup(kG2, false); },
         {"cmd name=ZKS_LIST_USER_GROUP params=1"}},
        {"AddAllowedSender",
         [](TZkCamSender& s) { s.AddAllowedSender(kG3); },
         {"cmd name=ZKS_ADD_RECV_USER params=1", "param name=GUIDUser type=1 size=38 value=" + G(kG3)}},
        {"AddAllowedSenders",
         [](TZkCamSender& s) {
             // Three GUIDs plus the leading GUIDCount make four parameters, with the GUID names
             // numbered from 1. The next case passes a count of 5 with one GUID: the count is cut
             // to the array's length, giving GUIDCount 1 and two parameters.
             s.AddAllowedSenders({kG1, kG2, kG3}, 3);
         },
         {"cmd name=ZKS_ADD_RECV_USERS params=4", "param name=GUIDCount type=2 size=8 value=3",
          "param name=GUIDUser1 type=1 size=38 value=" + G(kG1), "param name=GUIDUser2 type=1 size=38 value=" + G(kG2),
          "param name=GUIDUser3 type=1 size=38 value=" + G(kG3)}},
        {"AddAllowedSendersCountOverArray",
         [](TZkCamSender& s) { s.AddAllowedSenders({kG1}, 5); },
         {"cmd name=ZKS_ADD_RECV_USERS params=2", "param name=GUIDCount type=2 size=8 value=1"}},
        {"ClearAllowedSenders",
         [](TZkCamSender& s) { s.ClearAllowedSenders(true); },
         {"cmd name=ZKS_DEL_RECV_ALL params=1", "param name=AllowAll type=2 size=8 value=1"}},
        {"RemoveAllowedSender",
         [](TZkCamSender& s) { s.RemoveAllowedSender(kG1); },
         {"cmd name=ZKS_DEL_RECV_USER params=1", "param name=GUIDUser type=1 size=38 value=" + G(kG1)}},
        {"AddDefaultReceiver",
         [](TZkCamSender& s) { s.AddDefaultReceiver(kG2); },
         {"cmd name=ZKS_ADD_SENDER_USER params=1", "param name=GUIDUser type=1 size=38 value=" + G(kG2)}},
        {"RemoveDefaultReceiver",
         [](TZkCamSender& s) { s.RemoveDefaultReceiver(kG2); },
         {"cmd name=ZKS_DEL_SENDER_USER params=1"}},
        {"HelloToAllowedSenders",
         [](TZkCamSender& s) { s.HelloToAllowedSenders(); },
         {"cmd name=ZKS_RECV_CONNECT params=1", "param name=STATUS type=2 size=8 value=0"}},
        {"GoodbyeToAllowedSenders",
         [](TZkCamSender& s) { s.GoodbyeToAllowedSenders(); },
         {"cmd name=ZKS_RECV_DISCONNECT params=0"}},
        {"HelloToDefaultReceivers",
         [](TZkCamSender& s) { s.HelloToDefaultReceivers(); },
         {"cmd name=ZKS_SENDER_CONNECT params=1", "param name=STATUS type=2 size=8 value=0"}},
        {"GoodbyeToDefaultReceivers",
         [](TZkCamSender& s) { s.GoodbyeToDefaultReceivers(); },
         {"cmd name=ZKS_SENDER_DISCONNECT params=0"}},
        {"JoinGroupNoPassword",
         [](TZkCamSender& s) { s.JoinGroup(kG1, true, "", "", false); },
         {"cmd name=ZKS_GROUP_JOIN params=4", "param name=STATUS type=2 size=8 value=0",
          "param name=GUIDGroup type=1 size=38 value=" + G(kG1), "param name=Permanent type=6 size=1 value=01",
          "param name=OnlyExistingGroup type=6 size=1 value=00"}},
        {"JoinGroupUserData",
         [](TZkCamSender& s) { s.JoinGroup(kG1, false, "desk 4", "", true); },
         {"cmd name=ZKS_GROUP_JOIN params=5", "param name=USERDATA1 type=1 size=6 value=desk 4",
          "param name=OnlyExistingGroup type=6 size=1 value=01"}},
        {"LeaveGroup",
         [](TZkCamSender& s) { s.LeaveGroup(kG3); },
         {"cmd name=ZKS_GROUP_LEAVE params=1", "param name=GUIDGroup type=1 size=38 value=" + G(kG3)}},
    };
}

class SenderRequests : public testing::TestWithParam<TRequestCase> {};

TEST_P(SenderRequests, ReadBackByTheWireReader) {
    TRig rig;
    // A zero port would mean the sink is not listening, and every later wait would fail for a
    // misleading reason.
    ASSERT_NE(rig.Sink.Port, 0);
    rig.S->SetActive(true);
    GetParam().Call(*rig.S);
    ASSERT_TRUE(rig.Settle(1)) << "the request was never reported";
    // A report can arrive before the sink has read the bytes. The sender's dump size gives the
    // amount to wait for, so the reader is not run on a truncated stream.
    ASSERT_TRUE(PumpUntil([&] { return rig.Sink.Total() >= int64_t(rig.S->DumpBytes().size()); }));
    const std::string wire = rig.Wire();
    ASSERT_EQ(wire.find("error"), std::string::npos) << wire;
    // Server commands are never compressed and go to channel 0.
    EXPECT_NE(wire.find("block kind=8 flags=0x0108"), std::string::npos) << wire;
    EXPECT_NE(wire.find("media=0"), std::string::npos) << wire;
    // The appended newline forces a match up to the end of the line, so "params=1" cannot be
    // satisfied by "params=10".
    for (const std::string& line : GetParam().Lines)
        EXPECT_NE(wire.find(line + "\n"), std::string::npos) << line << "\n" << wire;
    // No case passes a password, so the parameter must be absent altogether, not present with an
    // empty value.
    EXPECT_EQ(wire.find("name=Password"), std::string::npos) << wire;
    std::lock_guard<std::mutex> l(rig.Lock);
    // Settle accepts one or more reports; this is where a request that sent two commands would
    // fail.
    EXPECT_EQ(rig.Sent.size(), 1u);
    EXPECT_TRUE(rig.Lost.empty());
}

// The Name field becomes the test name suffix, so it must be unique among the cases and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Each, SenderRequests, testing::ValuesIn(RequestCases()),
                         [](const testing::TestParamInfo<TRequestCase>& I) { return std::string(I.param.Name); });

// While inactive, a request is dropped on the spot: SendCmd returns false, nothing is queued, and
// neither a sent nor a lost report follows.
TEST(SenderCommands, RequestsDoNothingWhileInactive) {
    TRig rig;
    rig.S->GetAllUsers();
    rig.S->JoinGroup(kG1, true, "", "secret", false);
    EXPECT_FALSE(rig.S->SendCmd(Named("X"), "", "", 0));
    EXPECT_EQ(rig.S->PendingCmdCount(0), 0);
    EXPECT_EQ(rig.Reports.load(), 0);
}

TEST(SenderCommands, ClearAudioBufferGoesOnTheAudioIndexChannelToTheGUID) {
    TRig rig;
    rig.S->SetActive(true);
    rig.S->ClearAudioBuffer(kG2, 2);
    // The command travels on channel 2, so Settle, which looks at channel 0's queue, would not
    // show that this one has drained.
    ASSERT_TRUE(PumpUntil([&] { return rig.Reports.load() >= 1 && rig.S->PendingCmdCount(2) == 0; }));
    ASSERT_TRUE(PumpUntil([&] { return rig.Sink.Total() >= int64_t(rig.S->DumpBytes().size()); }));
    const std::string wire = rig.Wire();
    // The trailing space ends the number, so media=2 cannot match media=20.
    EXPECT_NE(wire.find("to=" + G(kG2) + " group=- media=2 "), std::string::npos) << wire;
    EXPECT_NE(wire.find("cmd name=ZKS_CLEAR_AUDIOBUFFER params=0"), std::string::npos) << wire;
}

TEST(SenderCommands, CompressionIsChosenPerCommandName) {
    TRig rig;
    // Full compression is requested for commands in general, so any plain block below is the
    // result of the command's name overriding the option.
    rig.S->CompressionOptions().SetCmd(zktcFully);
    rig.S->SetActive(true);
    // A long repetitive value, so that deflating makes each block smaller.
    const std::string filler(2000, 'a');
    // The names probe the edges of the rule. "ZKS_GET_ALL_USERS", "ZK_PING" and "ZKSU_NOTE" stay
    // plain, while the lower-case "zks_get_all_users" is deflated like "APP_NOTE", so the match is
    // case-sensitive.
    for (const char* name : {"ZKS_GET_ALL_USERS", "zks_get_all_users", "ZK_PING", "ZKSU_NOTE", "APP_NOTE"}) {
        auto c = Named(name);
        TZkCmdParamItem* p = c->Params()->Add();
        p->SetName("Text");
        p->SetParamType(zkptString);
        p->SetString(filler);
        ASSERT_TRUE(rig.S->SendCmd(std::move(c), G(kG1), "", 0));
    }
    ASSERT_TRUE(rig.Settle(5));
    ASSERT_TRUE(PumpUntil([&] { return rig.Sink.Total() >= int64_t(rig.S->DumpBytes().size()); }));
    const std::string wire = rig.Wire();
    ASSERT_EQ(wire.find("error"), std::string::npos) << wire;
    // Block lines in send order: flags 0x0908 is a deflated command block, 0x0108 a plain one.
    std::vector<std::string> flags;
    for (size_t at = wire.find("block kind=8 flags="); at != std::string::npos;
         at = wire.find("block kind=8 flags=", at + 1))
        flags.push_back(wire.substr(at + 19, 6));
    // The values differ only in bit 0x0800, which marks a deflated block: 0x0308 + 0x0800 =
    // 0x0B08. Bit 0x0200 is set in all five, unlike the 0x0108 of the server requests, as these
    // commands are addressed to a GUID.
    const std::vector<std::string> expected{"0x0308", "0x0B08", "0x0308", "0x0308", "0x0B08"};
    EXPECT_EQ(flags, expected) << wire;
    // The same choice asked directly, without sending: one change of letter case in the prefix
    // moves the answer from none to full.
    EXPECT_EQ(rig.S->GetCmdTypeCompression(*Named("ZKS_X")), zktcNone);
    EXPECT_EQ(rig.S->GetCmdTypeCompression(*Named("Zks_X")), zktcFully);
}

TEST(SenderCommands, LockedCommandsAreReportedLostWithCodeFiveAndLaterOnesGo) {
    TRig rig;
    rig.S->SetActive(true);
    rig.S->BeginCmd();
    // SendCmd returns true even between BeginCmd and EndCmd. True means the command was accepted
    // and will be reported, not that it will be sent; the outcome comes through the lost report.
    EXPECT_TRUE(rig.S->SendCmd(Named("A"), "", "", 0));
    EXPECT_TRUE(rig.S->SendCmd(Named("B"), "", "", 0));
    rig.S->EndCmd();
    // Sent after EndCmd, so it must go out normally: the lock affects the commands issued under it
    // and does not linger.
    EXPECT_TRUE(rig.S->SendCmd(Named("C"), "", "", 0));
    ASSERT_TRUE(rig.Settle(3));
    std::lock_guard<std::mutex> l(rig.Lock);
    const std::vector<std::pair<std::string, int>> lost{{"A", 5}, {"B", 5}};
    EXPECT_EQ(rig.Lost, lost);
    EXPECT_EQ(rig.Sent, std::vector<std::string>{"C"});
}

TEST(SenderCommands, AConnectionThatNeverOpensLosesEachCommandOnceWithCodeOne) {
    TRig rig;
    // Replaces the sink's port before activation, so the connection is attempted against a port
    // where nothing listens.
    rig.S->SetReceiverPort(test::DeadTcpPort());
    rig.S->SetActive(true);
    for (const char* n : {"A", "B", "C"}) rig.S->SendCmd(Named(n), "", "", 0);
    // Returns as soon as three reports are in. The extra pumping below, with a condition that is
    // never true, gives a duplicate report time to appear before the counts are compared.
    ASSERT_TRUE(rig.Settle(3)) << "reports: " << rig.Reports.load();
    // Nothing further arrives later.
    PumpUntil([] { return false; }, 300);
    std::lock_guard<std::mutex> l(rig.Lock);
    EXPECT_TRUE(rig.Sent.empty());
    ASSERT_EQ(rig.Lost.size(), 3u);
    for (const auto& [name, code] : rig.Lost) EXPECT_EQ(code, 1) << name;
    EXPECT_EQ(rig.Reports.load(), 3);
}

TEST(SenderCommands, CommandsFromTwoThreadsAreEachReportedOnceInWireOrder) {
    TRig rig;
    rig.S->SetActive(true);
    constexpr int kPerThread = 40;
    // Names carry the thread's letter and a running number, a0 to a39 and b0 to b39, so order and
    // duplicates can be checked per thread afterwards.
    auto feed = [&](char Tag) {
        for (int i = 0; i < kPerThread; ++i) rig.S->SendCmd(Named(std::string(1, Tag) + std::to_string(i)), "", "", 0);
    };
    std::thread a(feed, 'a'), b(feed, 'b');
    // Nothing is pumped during the joins, so SendCmd must not wait for the main loop; if it did,
    // this would hang.
    a.join();
    b.join();
    ASSERT_TRUE(rig.Settle(2 * kPerThread)) << "reports: " << rig.Reports.load();
    ASSERT_TRUE(PumpUntil([&] { return rig.Sink.Total() >= int64_t(rig.S->DumpBytes().size()); }));
    std::vector<std::string> sent;
    {
        std::lock_guard<std::mutex> l(rig.Lock);
        sent = rig.Sent;
        EXPECT_TRUE(rig.Lost.empty());
    }
    ASSERT_EQ(sent.size(), size_t(2 * kPerThread));
    // Each thread's commands in its own order, each once.
    std::map<char, int> next;
    // A missing key in next starts at 0, so a0 and b0 are expected first. A repeated or skipped
    // number fails the comparison, while any interleaving of the two threads is accepted.
    for (const std::string& n : sent) {
        EXPECT_EQ(std::stoi(n.substr(1)), next[n[0]]) << n;
        next[n[0]] = std::stoi(n.substr(1)) + 1;
    }
    // And the reports follow the order the commands went out in.
    const std::string wire = rig.Wire();
    std::vector<std::string> onWire;
    // Takes the text between "cmd name=", nine characters long, and the following space: "cmd
    // name=a0 params=0" yields "a0".
    for (size_t at = wire.find("cmd name="); at != std::string::npos; at = wire.find("cmd name=", at + 1))
        onWire.push_back(wire.substr(at + 9, wire.find(' ', at + 9) - at - 9));
    // Equality of the whole lists ties the callback order to the wire order across both threads,
    // which the per-thread check above cannot show.
    EXPECT_EQ(onWire, sent);
}

TEST(SenderCommands, JoinGroupPasswordTravelsButStaysOutOfTheDump) {
    TRig rig;
    rig.S->SetActive(true);
    rig.S->JoinGroup(kG1, true, "", "pa55-w0rd", false);
    rig.S->GetAllUsers();
    // The sink total cannot be compared with the dump size here, because the dump omits the join
    // and is shorter than what was sent. The wait below looks for the second command on the wire
    // instead; once it is there, the join before it has arrived too.
    ASSERT_TRUE(rig.Settle(2));
    ASSERT_TRUE(
        PumpUntil([&] { return rig.Sink.Total() > 0 && rig.Wire().find("ZKS_GET_ALL_USERS") != std::string::npos; }));
    const std::string wire = rig.Wire();
    EXPECT_NE(wire.find("param name=Password type=1 size=9 value=pa55-w0rd"), std::string::npos) << wire;
    const std::vector<uint8_t> dump = rig.S->DumpBytes();
    const std::string dumpText(dump.begin(), dump.end());
    EXPECT_EQ(dumpText.find("pa55-w0rd"), std::string::npos);
    // The whole join command is left out of the dump, not just its password parameter.
    EXPECT_EQ(dumpText.find("ZKS_GROUP_JOIN"), std::string::npos);
    // Shows that the dump was recording, so the two absences above mean something.
    EXPECT_NE(dumpText.find("ZKS_GET_ALL_USERS"), std::string::npos);
}

TEST(SenderCommands, MediaAccessRequestsFromAnotherThreadGoToTheGivenGUID) {
    TRig rig;
    rig.S->SetActive(true);
    std::thread t([&] {
        rig.S->SendMediaAccessRequest(G(kG3), 1);
        rig.S->SendMediaAccessCancelRequest(G(kG3), 2);
    });
    t.join();
    // Text that does not parse as a GUID throws in the calling thread, so the caller learns of it
    // directly and not through a lost report.
    EXPECT_THROW(rig.S->SendMediaAccessRequest("not a guid", 1), std::exception);
    ASSERT_TRUE(rig.Settle(2));
    // The cancel request was issued last by the same thread, so its arrival means the access
    // request is on the wire as well.
    ASSERT_TRUE(PumpUntil([&] { return rig.Wire().find("ZKS_REQUEST_DENIED_MEDIA") != std::string::npos; }));
    const std::string wire = rig.Wire();
    EXPECT_NE(wire.find("to=" + G(kG3)), std::string::npos) << wire;
    // The pattern spans two lines on purpose: it binds DATA_TYPE 1 to the access command and,
    // below, 2 to the cancel request, which travels as ZKS_REQUEST_DENIED_MEDIA. Separate searches
    // would pass even with the values swapped.
    EXPECT_NE(wire.find("cmd name=ZKS_REQUEST_ACCESS_MEDIA params=1\nparam name=DATA_TYPE type=2 size=8 value=1"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find("cmd name=ZKS_REQUEST_DENIED_MEDIA params=1\nparam name=DATA_TYPE type=2 size=8 value=2"),
              std::string::npos)
        << wire;
}

}  // namespace
}  // namespace orbusta
