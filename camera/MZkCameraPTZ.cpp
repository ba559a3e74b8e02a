// The camera's pan/tilt: moves and stops in the eight directions, patrols and home, through the
// vendor's move and stop URLs sent as commands (an IP camera) or the web-camera worker. At most
// one command is in flight (the command lock); for cameras that move a step per request the
// 100 ms move timer issues the next step once the previous one succeeded. Main thread.
#include <chrono>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraCommand.h"
#include "camera/MZkCustomWebCam.h"
#include "platform/vcl/ExtCtrls.h"

namespace orbusta {

namespace {

// Index of a basic direction in the flag arrays; -1 for home and the diagonals.
int Slot(TZkCamMovementEx Direction) {
    // The subtraction puts zkdHPatrol at index 0, so the basic directions must stay consecutive in
    // the enum. A direction that can be a diagonal or home has to be tested for -1 before it
    // indexes an array.
    return ZkIsCamMovement4(Direction) ? static_cast<int>(Direction) - static_cast<int>(zkdHPatrol) : -1;
}

// Home falls to the default and travels as zkcmdNone. Both patrols and all eight directions have a
// command of their own, which ThreadCallMoveDone later turns back into a direction to find the
// flags to release.
TZkCamCommand MovementToCamCommand(TZkCamMovementEx Direction) {
    switch (Direction) {
        case zkdHPatrol: return zkcmdMoveHPatrol;
        case zkdVPatrol: return zkcmdMoveVPatrol;
        case zkdLeft: return zkcmdMoveLeft;
        case zkdUp: return zkcmdMoveUp;
        case zkdRight: return zkcmdMoveRight;
        case zkdDown: return zkcmdMoveDown;
        case zkdUpLeft: return zkcmdMoveLeftUp;
        case zkdUpRight: return zkcmdMoveRightUp;
        case zkdDownLeft: return zkcmdMoveLeftDown;
        case zkdDownRight: return zkcmdMoveRightDown;
        default: return zkcmdNone;
    }
}

// Reverse of MovementToCamCommand. zkcmdMoveLeft has no case of its own and shares the default
// with every unrelated command, so the caller must check first that the command is a move.
TZkCamMovementEx CamCommandToMovement(TZkCamCommand Command) {
    switch (Command) {
        case zkcmdMoveRight: return zkdRight;
        case zkcmdMoveUp: return zkdUp;
        case zkcmdMoveDown: return zkdDown;
        case zkcmdMoveLeftUp: return zkdUpLeft;
        case zkcmdMoveLeftDown: return zkdDownLeft;
        case zkcmdMoveRightUp: return zkdUpRight;
        case zkcmdMoveRightDown: return zkdDownRight;
        case zkcmdMoveHPatrol: return zkdHPatrol;
        case zkcmdMoveVPatrol: return zkdVPatrol;
        default: return zkdLeft;
    }
}

// Only the left/right part changes. Up, down, the patrols and home come back as they are, which
// lets GetRealDirection chain both flips without testing the direction.
TZkCamMovementEx FlipMovementHorizontally(TZkCamMovementEx Direction) {
    switch (Direction) {
        case zkdLeft: return zkdRight;
        case zkdRight: return zkdLeft;
        case zkdUpLeft: return zkdUpRight;
        case zkdUpRight: return zkdUpLeft;
        case zkdDownLeft: return zkdDownRight;
        case zkdDownRight: return zkdDownLeft;
        default: return Direction;
    }
}

TZkCamMovementEx FlipMovementVertically(TZkCamMovementEx Direction) {
    switch (Direction) {
        case zkdUp: return zkdDown;
        case zkdDown: return zkdUp;
        case zkdUpLeft: return zkdDownLeft;
        case zkdUpRight: return zkdDownRight;
        case zkdDownLeft: return zkdUpLeft;
        case zkdDownRight: return zkdUpRight;
        default: return Direction;
    }
}

// The horizontal and the vertical part of a diagonal.
void SplitDiagonalMovement(TZkCamMovementEx Direction, TZkCamMovementEx& Horizontal, TZkCamMovementEx& Vertical) {
    // Left and up are the starting values and are replaced only where the direction says
    // otherwise: zkdDownRight replaces both, zkdUpLeft neither. For a non-diagonal one of the two
    // outputs is just this default, so the callers ask IsDiagonal first.
    Horizontal = zkdLeft;
    Vertical = zkdUp;
    if (Direction == zkdRight || Direction == zkdUpRight || Direction == zkdDownRight) Horizontal = zkdRight;
    if (Direction == zkdDown || Direction == zkdDownLeft || Direction == zkdDownRight) Vertical = zkdDown;
}

// Relies on the four diagonals being neighbours in the enum, with zkdUpLeft first and zkdDownRight
// last.
bool IsDiagonal(TZkCamMovementEx Direction) { return Direction >= zkdUpLeft && Direction <= zkdDownRight; }

// The move timer's steps keep at least this far apart.
constexpr auto kMoveStepSpacing = std::chrono::milliseconds(100);

}  // namespace

// Turns a direction as seen in the flipped picture into the one the camera must take. With both
// flips on, zkdUpLeft becomes zkdUpRight and then zkdDownRight. Only the URLs use the result; the
// flags stay with the direction the caller asked for.
TZkCamMovementEx TZkCamera::GetRealDirection(TZkCamMovementEx Direction) const {
    TZkCamMovementEx d = Direction;
    if (FlipHorizontally()) d = FlipMovementHorizontally(d);
    if (FlipVertically()) d = FlipMovementVertically(d);
    return d;
}

// A diagonal has no slot and answers false even while the camera moves diagonally; ask for its two
// parts instead.
bool TZkCamera::IsCamMoving(TZkCamMovementEx Direction) const {
    const int i = Slot(Direction);
    return i >= 0 && FIsCamMoving[i];
}

bool TZkCamera::IsCamMoveCmdExecuting(TZkCamMovementEx Direction) const {
    const int i = Slot(Direction);
    return i >= 0 && FIsCamMoveCmdExecuting[i];
}

bool TZkCamera::IsTimerMoveEnabled() const { return FTimerMove && FTimerMove->Enabled(); }

// Reserves the flags of a movement before anything is sent. Executing is true for an IP camera
// command, which stays in flight after the call, and false for a web camera step. False means
// refused, with no flag changed.
bool TZkCamera::InitMovement(TZkCamMovementEx Direction, bool Executing) {
    if (Direction == zkdHome) return true;
    TZkCamMovementEx parts[2] = {Direction, Direction};
    int count = 1;
    if (IsDiagonal(Direction)) {
        SplitDiagonalMovement(Direction, parts[0], parts[1]);
        count = 2;
    }
    // All parts are checked before the second loop writes any flag. With one loop, a diagonal
    // whose vertical part is refused would leave its horizontal part marked as moving.
    for (int k = 0; k < count; ++k) {
        const int i = Slot(parts[k]);
        if (i < 0) return false;
        if ((Executing && FIsCamMoveCmdExecuting[i]) || FIsNeedCameraStop[i]) return false;
    }
    for (int k = 0; k < count; ++k) {
        const int i = Slot(parts[k]);
        FIsCamMoveCmdExecuting[i] = Executing;
        FIsNeedCameraStop[i] = false;
        FIsCamMoving[i] = true;
        // A new movement: an earlier stop of this direction is over.
        FIsCameraStop[i] = false;
    }
    return true;
}

// Undoes InitMovement after a move that did not start. Home has no flags, hence the count of 0.
// FIsCameraStop is left alone, so the direction does not count as stopped.
void TZkCamera::ReleaseMovement(TZkCamMovementEx Direction) {
    TZkCamMovementEx parts[2] = {Direction, Direction};
    int count = Direction == zkdHome ? 0 : 1;
    if (IsDiagonal(Direction)) {
        SplitDiagonalMovement(Direction, parts[0], parts[1]);
        count = 2;
    }
    for (int k = 0; k < count; ++k) {
        const int i = Slot(parts[k]);
        if (i < 0) continue;
        FIsCamMoveCmdExecuting[i] = false;
        FIsNeedCameraStop[i] = false;
        FIsCamMoving[i] = false;
    }
}

// First half of a stop: a pure test that the direction is neither stopped already nor waiting for
// its stop. It changes no flag, so it may be asked while a command is in flight.
bool TZkCamera::InitStopMovement1(TZkCamMovementEx Direction) {
    const int i = Slot(Direction);
    return i >= 0 && !FIsCameraStop[i] && !FIsNeedCameraStop[i];
}

// Second half of a stop: takes the direction from moving to stopped. It changes the flags, so it
// must be called only when the stop can really go out; a second call in a row returns false
// because FIsCamMoving is already off.
bool TZkCamera::InitStopMovement2(TZkCamMovementEx Direction) {
    const int i = Slot(Direction);
    if (i < 0 || !FIsCamMoving[i]) return false;
    FIsNeedCameraStop[i] = false;
    FIsCameraStop[i] = true;
    FIsCamMoving[i] = false;
    return true;
}

bool TZkCamera::Move(TZkCamMovementEx Direction) {
    if (FDeviceType == zkdtIPCamera) return MoveIPCamera(Direction);
    if (FDeviceType == zkdtWebCamera) {
        TZkCustomWebCam* w = ActiveWebCam();
        // Executing is false because the worker's answer is read right after the call, so no
        // completion would come later to clear an in-flight flag.
        if (w == nullptr || !InitMovement(Direction, false)) return false;
        bool moved = false;
        ImageSettingCall("moving a web camera", [&] { moved = w->Move(Direction); });
        if (moved && ZkIsDirection(Direction)) EnableTimerMove();
        if (!moved) ReleaseMovement(Direction);
        return moved;
    }
    return false;
}

bool TZkCamera::MoveIPCamera(TZkCamMovementEx Direction) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AreCommandsLocked() || FDeviceType != zkdtIPCamera) return false;
    if (!InitMovement(Direction, true)) return false;
    // From here on the flags are reserved, so each later way out without a running command has to
    // go through ReleaseMovement.
    std::string url, url2;
    control->GetMoveURLs(this, GetRealDirection(Direction), url, url2);
    const TNotifyEvent done = [this](TObject* Sender) { ThreadCallMoveDone(Sender); };
    // The command carries the direction asked for, while the URL carries the flipped one. With a
    // horizontal flip, left asks for the URL of right but sends zkcmdMoveLeft, so the completion
    // releases the slot of left, the one InitMovement marked.
    const TZkCamCommand command = MovementToCamCommand(Direction);
    const bool timed = control->NeedsMoveTimer(this, Direction);
    bool started = false;
    // Taken before the request goes out, so the spacing in DoTimerMove counts from one send to the
    // next and not from the completion.
    FLastMoveSent = std::chrono::steady_clock::now();
    // A second URL selects the two-request form. With both URLs empty nothing starts and the move
    // ends as a refusal below.
    if (!url2.empty()) started = MultiExecute2(url, url2, command, done);
    else if (!url.empty()) started = MultiExecute(url, command, done);
    if (!started) {
        // No command runs: the direction's flags are given back, so later moves still work.
        ReleaseMovement(Direction);
        return false;
    }
    if (timed) EnableTimerMove();
    return true;
}

bool TZkCamera::MoveStop(TZkCamMovementEx Direction) {
    if (IsDiagonal(Direction)) {
        TZkCamMovementEx h = zkdLeft, v = zkdUp;
        SplitDiagonalMovement(Direction, h, v);
        // Both halves are called before the results are combined. Written as one expression, the
        // || would skip the vertical stop whenever the horizontal one succeeded.
        const bool a = MoveStop(h);
        const bool b = MoveStop(v);
        return a || b;
    }
    if (Slot(Direction) < 0) return false;
    if (FDeviceType == zkdtIPCamera) return StopMoveIPCamera(Direction);
    if (FDeviceType == zkdtWebCamera) {
        // Ending the timer is what stops a web camera here. DisableTimerMove resets all basic
        // directions, not only the one asked for.
        if (InitStopMovement1(Direction) || InitStopMovement2(Direction)) DisableTimerMove();
        return false;
    }
    return false;
}

bool TZkCamera::StopMoveIPCamera(TZkCamMovementEx Direction) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || !InitStopMovement1(Direction) || FDeviceType != zkdtIPCamera) return false;
    const int i = Slot(Direction);
    if (FIsCamMoveCmdExecuting[i]) {
        // The stop goes once the move command in flight has succeeded.
        FIsNeedCameraStop[i] = true;
        // In zksmWait mode the caller gets the outcome and not just a promise: after the wait,
        // FResult holds what ThreadCallMoveDone stored. Otherwise true means that the stop has
        // been noted.
        if (FCommandMode == zksmWait && FThreadExecute != nullptr) {
            WaitThreadExecute();
            return FResult;
        }
        return true;
    }
    bool result = false;
    // The lock is tested first because InitStopMovement2 changes flags. A stop refused by the lock
    // must leave the direction marked as moving, or it could not be tried again.
    if (!AreCommandsLocked() && InitStopMovement2(Direction)) {
        // Asked before the stop command takes the lock (a locked camera answers nothing).
        const bool timed = control->NeedsMoveTimer(this, Direction);
        const std::string url = control->GetStopURL(this, GetRealDirection(Direction));
        // The stop is sent under the move command of the same direction, so ThreadCallMoveDone
        // finds the right slot when it completes.
        if (!url.empty())
            result = MultiExecute(url, MovementToCamCommand(Direction),
                                  [this](TObject* Sender) { ThreadCallMoveDone(Sender); });
        // A camera that moves a step per request comes to rest when the steps end, so stopping the
        // timer counts as success even without a stop URL.
        if (timed) {
            result = true;
            DisableTimerMove();
        }
    }
    return result;
}

bool TZkCamera::MoveStop() {
    if (AreCommandsLocked()) return false;
    // InitStopMovement2 refuses a direction that is not marked as moving, so the four are marked
    // before their stops are tried. The result says only that no command held the lock at the
    // start.
    for (TZkCamMovementEx d : {zkdLeft, zkdUp, zkdRight, zkdDown}) FIsCamMoving[Slot(d)] = true;
    for (TZkCamMovementEx d : {zkdHPatrol, zkdVPatrol}) FIsCamMoving[Slot(d)] = false;
    for (TZkCamMovementEx d : {zkdLeft, zkdUp, zkdRight, zkdDown}) MoveStop(d);
    return true;
}

// An IP camera gives the same answer for all directions, taken from its accessible methods. A web
// camera must pass that test too and is then asked about the given direction.
bool TZkCamera::CanMove(TZkCamMovementEx Direction) {
    if (!IsVideoPlaying() || !GetAccessibleCamMethods().Contains(zkcm_Move)) return false;
    if (FDeviceType != zkdtWebCamera) return true;
    TZkCustomWebCam* w = ActiveWebCam();
    bool can = false;
    if (w != nullptr) ImageSettingCall("asking a web camera's pan/tilt", [&] { can = w->CanMove(Direction); });
    return can;
}

// Completion of both move and stop commands. Sender must be the command thread itself, since the
// cast is unchecked. The order matters: result, lock, flags, events, and last the stop that was
// waiting.
void TZkCamera::ThreadCallMoveDone(TObject* Sender) {
    auto* thread = static_cast<TZkCamCommandThread*>(Sender);
    // During destruction only the thread pointer is dropped; no event is raised and no flag is
    // touched.
    if (Destroying()) {
        if (Sender == FThreadExecute) FThreadExecute = nullptr;
        return;
    }
    FResult = thread->FTResult.load();
    const TZkCamCommand command = thread->FCMD;
    if (FCommandMode == zksmNoWait && Sender == FThreadExecute) FThreadExecute = nullptr;
    UnlockCommands();

    // The flags are given back before anybody is told, so a handler may move again.
    TZkCamMovementEx released[2] = {zkdLeft, zkdLeft};
    int count = 0;
    // A command outside the move range leaves count at 0. Without this test CamCommandToMovement
    // would read it as left and clear the flags of a movement that is not concerned.
    if (command >= zkcmdMoveLeft && command <= zkcmdMoveVPatrol) {
        const TZkCamMovementEx d = CamCommandToMovement(command);
        if (IsDiagonal(d)) {
            SplitDiagonalMovement(d, released[0], released[1]);
            count = 2;
        } else {
            released[0] = d;
            count = 1;
        }
    }
    // The waiting stops are copied out before their flags are cleared. InitStopMovement1 refuses a
    // direction whose FIsNeedCameraStop is still set, so the MoveStop at the end would otherwise
    // do nothing.
    bool pendingStop[2] = {false, false};
    for (int k = 0; k < count; ++k) {
        const int i = Slot(released[k]);
        // FIsCamMoving is deliberately not among the flags cleared here: the timer reads it to
        // choose the next step.
        FIsCamMoveCmdExecuting[i] = false;
        pendingStop[k] = FIsNeedCameraStop[i];
        FIsNeedCameraStop[i] = false;
        FIsCameraStop[i] = false;
    }
    // A failed move ends the repeating.
    if (!FResult && IsTimerMoveEnabled()) {
        FTimerMove->SetEnabled(false);
    }

    // The events report 0 for success and 1 for failure, the reverse of the bool.
    const int32_t status = FResult ? 0 : 1;
    if (OnMoved) OnMoved(this, status);
    if (CtrlDoneControlEvent) CtrlDoneControlEvent(this, status);
    FCamViews.ForEachOf<IZkCamViewer>([&](IZkCamViewer& View) { View.ViewerDoneControl(this, status); });
    FCamSenders.ForEachOf<IZkSenderIntake>([&](IZkSenderIntake& Sender) { Sender.SenderDoneControl(this, status); });

    // A stop asked while the move was in flight goes now, once, also after a failed move (a
    // stop is harmless, a camera left moving is not).
    for (int k = 0; k < count; ++k)
        if (pendingStop[k] && !Destroying()) MoveStop(released[k]);
}

// Rebuilds one direction from the separate flags, diagonals first, since a single flag would match
// too early. If opposites are set, up wins over down and left over right. Patrols are not looked
// at, so they are not repeated. Without a match Direction keeps its value.
bool TZkCamera::GetMoveDirection(TZkCamMovementEx& Direction) {
    const bool up = FIsCamMoving[Slot(zkdUp)], down = FIsCamMoving[Slot(zkdDown)];
    const bool left = FIsCamMoving[Slot(zkdLeft)], right = FIsCamMoving[Slot(zkdRight)];
    if (up && left) Direction = zkdUpLeft;
    else if (up && right) Direction = zkdUpRight;
    else if (down && left) Direction = zkdDownLeft;
    else if (down && right) Direction = zkdDownRight;
    else if (up) Direction = zkdUp;
    else if (down) Direction = zkdDown;
    else if (left) Direction = zkdLeft;
    else if (right) Direction = zkdRight;
    else return false;
    return true;
}

void TZkCamera::DoTimerMove(TObject* /*Sender*/) {
    // A tick that finds the lock taken is dropped, not queued; the next tick tries again. Slow
    // answers therefore slow the steps down and never pile them up.
    if (AreCommandsLocked() || (FDeviceType != zkdtIPCamera && FDeviceType != zkdtWebCamera)) return;
    // The next step only once the previous one has had its time.
    if (FDeviceType == zkdtIPCamera && std::chrono::steady_clock::now() - FLastMoveSent < kMoveStepSpacing) return;
    TZkCamMovementEx direction = zkdLeft;
    if (!GetMoveDirection(direction)) return;
    Move(direction);
}

// Has no effect on a running timer, so each step may call it without disturbing the rhythm. The
// handler is attached on first use.
void TZkCamera::EnableTimerMove() {
    if (!FTimerMove || FTimerMove->Enabled()) return;
    if (FDeviceType != zkdtIPCamera && FDeviceType != zkdtWebCamera) return;
    if (!FTimerMove->OnTimer()) FTimerMove->SetOnTimer([this](TObject* Sender) { DoTimerMove(Sender); });
    FTimerMove->SetEnabled(true);
}

// Resets the patrols as well as the four directions. Setting FIsCameraStop makes InitStopMovement1
// refuse further stops until a new movement clears it.
void TZkCamera::DisableTimerMove() {
    if (FTimerMove) FTimerMove->SetEnabled(false);
    for (int i = 0; i < kBasicDirections; ++i) {
        FIsCamMoveCmdExecuting[i] = false;
        FIsNeedCameraStop[i] = false;
        FIsCamMoving[i] = false;
        FIsCameraStop[i] = true;
    }
}

}  // namespace orbusta
