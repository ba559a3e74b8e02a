// The camera's pan/tilt against a scripted control peer: a held direction on a camera that
// moves a step per request, a camera that moves until stopped, mirrored directions, diagonals of
// two requests, a stop asked while the move is in flight, and the release of a direction's
// flags when no command runs or a move fails.
#include <gtest/gtest.h>

#include <chrono>

#include "ipcam/control/CamControlTestRig.h"

namespace orbusta {
namespace {

using ctltest::TControlledCamera;
using ctltest::TControlPeer;
using ctltest::TControlScope;

#define ASSERT_PEER(peer) ASSERT_NE((peer).Port(), 0) << "the control peer (python3) did not start"

// Pumps the main loop for Ms (the camera's timers and end handlers run meanwhile).
void PumpFor(int Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    test::PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, Ms + 1000);
}

// Every request ended before the next one began.
void ExpectOneAtATime(const std::vector<TControlPeer::TEntry>& Log) {
    int inFlight = 0;
    for (const TControlPeer::TEntry& e : Log) {
        inFlight += e.Begin ? 1 : -1;
        EXPECT_LE(inFlight, 1) << "two requests in flight at " << e.Ms << " ms (" << e.Path << ")";
    }
}

struct TPanTiltRig {
    TControlScope Scope;
    TControlPeer Peer;
    std::unique_ptr<TControlledCamera> Cam;

    explicit TPanTiltRig(TZkSendMode Mode = zksmNoWait, const std::vector<std::string>& PeerArgs = {"--move-ms", "20"})
        : Peer(PeerArgs) {
        Cam = std::make_unique<TControlledCamera>(Mode, Peer.Port());
        for (auto [d, name] : std::initializer_list<std::pair<TZkCamMovementEx, const char*>>{
                 {zkdLeft, "left"}, {zkdRight, "right"}, {zkdUp, "up"}, {zkdDown, "down"}}) {
            Scope.Control.MoveURLs[d] = {Peer.URL(std::string("/move/") + name), ""};
            Scope.Control.StopURLs[d] = Peer.URL(std::string("/ok/stop-") + name);
        }
    }
    TZkCamera& Camera() { return *Cam->Camera; }
    // Waits until the camera is idle and the peer answered Count requests; the log.
    const std::vector<TControlPeer::TEntry>& Settle(size_t Count) {
        EXPECT_TRUE(Cam->Idle());
        EXPECT_TRUE(Peer.WaitEnded(Count));
        PumpFor(150);  // nothing more may follow
        Peer.Collect(50);
        return Peer.Log;
    }
};

TEST(CamPanTilt, AHeldDirectionOnAStepCameraRepeatsOneMoveAtATimeThenStopsOnce) {
    TPanTiltRig rig;
    ASSERT_PEER(rig.Peer);
    rig.Scope.Control.MoveTimer = true;  // a camera that moves a step per request (Axis)
    ASSERT_TRUE(rig.Camera().MoveLeft());
    EXPECT_TRUE(rig.Camera().IsTimerMoveEnabled());
    PumpFor(1000);
    EXPECT_TRUE(rig.Camera().MoveLeftStop());
    ASSERT_TRUE(rig.Cam->Idle());
    EXPECT_FALSE(rig.Camera().IsTimerMoveEnabled());
    PumpFor(300);
    rig.Peer.Collect(100);
    const auto& log = rig.Peer.Log;
    ExpectOneAtATime(log);
    std::vector<int64_t> moves;
    int stops = 0;
    int64_t lastMoveEnd = 0, stopBegin = -1;
    for (const auto& e : log) {
        if (e.Path == "/move/left" && e.Begin) {
            EXPECT_LT(stopBegin, 0) << "a move after the stop";
            moves.push_back(e.Ms);
        }
        if (e.Path == "/move/left" && !e.Begin) lastMoveEnd = e.Ms;
        if (e.Path == "/ok/stop-left" && e.Begin) ++stops, stopBegin = e.Ms;
    }
    // About ten in a second; a loaded machine's late timer ticks may lose a few.
    EXPECT_GE(moves.size(), 6u) << "about ten moves in a second";
    EXPECT_LE(moves.size(), 11u);
    // Sent at least 100 ms apart; the peer sees each arrive a few milliseconds early or late.
    for (size_t i = 1; i < moves.size(); ++i)
        EXPECT_GE(moves[i] - moves[i - 1], 85) << "move " << i << " followed the one before too soon";
    EXPECT_EQ(stops, 1);
    EXPECT_GE(stopBegin, lastMoveEnd);
    EXPECT_EQ(rig.Cam->MovedStatus.size(), moves.size() + 1);
    for (int32_t s : rig.Cam->MovedStatus) EXPECT_EQ(s, 0);
}

TEST(CamPanTilt, AContinuousCameraGetsOneMoveAndOneStop) {
    TPanTiltRig rig;
    ASSERT_PEER(rig.Peer);
    ASSERT_TRUE(rig.Camera().MoveLeft());
    EXPECT_FALSE(rig.Camera().IsTimerMoveEnabled());
    PumpFor(400);
    ASSERT_TRUE(rig.Camera().MoveLeftStop());
    rig.Settle(2);
    EXPECT_EQ(rig.Peer.Begun(), (std::vector<std::string>{"/move/left", "/ok/stop-left"}));
    EXPECT_EQ(rig.Cam->MovedStatus, (std::vector<int32_t>{0, 0}));
}

TEST(CamPanTilt, AFlippedCameraMovesMirroredAndKeepsTheAskedDirectionsFlags) {
    struct TCase {
        int32_t Flip;
        TZkCamMovementEx Asked;
        const char* Move;
        const char* Stop;
    } cases[] = {{2, zkdLeft, "/move/right", "/ok/stop-right"},
                 {2, zkdRight, "/move/left", "/ok/stop-left"},
                 {1, zkdUp, "/move/down", "/ok/stop-down"},
                 {3, zkdDown, "/move/up", "/ok/stop-up"},
                 {1, zkdLeft, "/move/left", "/ok/stop-left"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Move);
        TPanTiltRig rig;
        ASSERT_PEER(rig.Peer);
        rig.Camera().DoSetFlip(c.Flip);
        ASSERT_TRUE(rig.Camera().Move(c.Asked));
        ASSERT_TRUE(rig.Cam->Idle());
        EXPECT_FALSE(rig.Camera().IsCamMoveCmdExecuting(c.Asked));
        EXPECT_TRUE(rig.Camera().IsCamMoving(c.Asked));
        ASSERT_TRUE(rig.Camera().MoveStop(c.Asked));
        rig.Settle(2);
        EXPECT_EQ(rig.Peer.Begun(), (std::vector<std::string>{c.Move, c.Stop}));
        EXPECT_FALSE(rig.Camera().IsCamMoving(c.Asked));
    }
}

TEST(CamPanTilt, ADiagonalOfTwoRequestsSendsThemInOrder) {
    TPanTiltRig rig(zksmNoWait, {"--move-ms", "80"});
    ASSERT_PEER(rig.Peer);
    // A camera that takes a diagonal as two requests (Panasonic).
    rig.Scope.Control.MoveURLs[zkdUpLeft] = {rig.Peer.URL("/move/left"), rig.Peer.URL("/move/up")};
    // One that takes it as one.
    rig.Scope.Control.MoveURLs[zkdDownRight] = {rig.Peer.URL("/move/downright"), ""};
    ASSERT_TRUE(rig.Camera().MoveLeftUp());
    ASSERT_TRUE(rig.Cam->Idle());
    EXPECT_TRUE(rig.Camera().IsCamMoving(zkdLeft));
    EXPECT_TRUE(rig.Camera().IsCamMoving(zkdUp));
    ASSERT_TRUE(rig.Camera().MoveRightDown());
    const auto& log = rig.Settle(3);
    EXPECT_EQ(rig.Peer.Begun(), (std::vector<std::string>{"/move/left", "/move/up", "/move/downright"}));
    ExpectOneAtATime(log);
    EXPECT_EQ(rig.Cam->MovedStatus, (std::vector<int32_t>{0, 0}));
}

TEST(CamPanTilt, AStopAskedDuringTheMoveGoesOnceAfterIt) {
    TPanTiltRig rig(zksmNoWait, {"--move-ms", "300"});
    ASSERT_PEER(rig.Peer);
    ASSERT_TRUE(rig.Camera().MoveLeft());
    EXPECT_TRUE(rig.Camera().MoveLeftStop());
    // A second stop while the first waits does nothing.
    EXPECT_FALSE(rig.Camera().MoveLeftStop());
    rig.Peer.Collect(50);
    EXPECT_EQ(rig.Peer.Begun(), std::vector<std::string>{"/move/left"}) << "the stop waits for the move";
    const auto& log = rig.Settle(2);
    EXPECT_EQ(rig.Peer.Begun(), (std::vector<std::string>{"/move/left", "/ok/stop-left"}));
    ExpectOneAtATime(log);
}

TEST(CamPanTilt, FlagsAreGivenBackWhenNoCommandRunsOrAMoveFails) {
    TPanTiltRig rig;
    ASSERT_PEER(rig.Peer);
    {
        SCOPED_TRACE("no move URL: false, no event, the direction stays usable");
        rig.Scope.Control.MoveURLs.erase(zkdLeft);
        EXPECT_FALSE(rig.Camera().MoveLeft());
        EXPECT_FALSE(rig.Camera().IsCamMoving(zkdLeft));
        EXPECT_TRUE(rig.Cam->MovedStatus.empty());
        rig.Scope.Control.MoveURLs[zkdLeft] = {rig.Peer.URL("/move/left"), ""};
        EXPECT_TRUE(rig.Camera().MoveLeft());
        ASSERT_TRUE(rig.Cam->Idle());
        EXPECT_TRUE(rig.Camera().MoveLeftStop());
        rig.Settle(2);
    }
    {
        SCOPED_TRACE("a refused move ends the repeating; the release still stops the camera once");
        rig.Peer.Log.clear();
        rig.Cam->MovedStatus.clear();
        rig.Scope.Control.MoveTimer = true;
        rig.Scope.Control.MoveURLs[zkdUp] = {rig.Peer.URL("/refuse/up"), ""};
        ASSERT_TRUE(rig.Camera().MoveUp());
        PumpFor(500);
        EXPECT_FALSE(rig.Camera().IsTimerMoveEnabled());
        EXPECT_EQ(rig.Cam->MovedStatus, std::vector<int32_t>{1});
        EXPECT_TRUE(rig.Camera().MoveUpStop());
        rig.Settle(2);
        EXPECT_EQ(rig.Peer.Begun(), (std::vector<std::string>{"/refuse/up", "/ok/stop-up"}));
    }
    {
        SCOPED_TRACE("locked commands: MoveStop() answers false and changes nothing");
        rig.Camera().LockCommands();
        EXPECT_FALSE(rig.Camera().MoveStop());
        EXPECT_FALSE(rig.Camera().MoveLeft());
        rig.Camera().UnlockCommands();
    }
}

TEST(CamPanTilt, InWaitModeAMoveReturnsWithItsOutcome) {
    TPanTiltRig rig(zksmWait);
    ASSERT_PEER(rig.Peer);
    EXPECT_TRUE(rig.Camera().MoveRight());
    EXPECT_EQ(rig.Cam->MovedStatus, std::vector<int32_t>{0});
    EXPECT_TRUE(rig.Camera().MoveRightStop());
    EXPECT_EQ(rig.Cam->MovedStatus, (std::vector<int32_t>{0, 0}));
    rig.Scope.Control.MoveURLs[zkdDown] = {rig.Peer.URL("/refuse/down"), ""};
    EXPECT_FALSE(rig.Camera().MoveDown());
    EXPECT_EQ(rig.Cam->MovedStatus, (std::vector<int32_t>{0, 0, 1}));
    // No video plays: the camera may not be steered from a viewer.
    EXPECT_FALSE(rig.Camera().CanMove(zkdLeft));
}

}  // namespace
}  // namespace orbusta
