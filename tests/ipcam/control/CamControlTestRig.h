// A control layer for the camera's IP-camera tests: the real request runner (or none), with the
// URLs, capabilities and reads a test scripts instead of a vendor's, and a record of what the
// camera asked of it. Installed for the life of the rig, the real layer put back after. Main
// thread, except Request (the workers' threads), which only reads the script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "ipcam/control/MZkCamRequest.h"
#include "ipcam/control/MZkIPCamAPI.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"

namespace orbusta::ctltest {

class TScriptedControl final : public IZkIPCamControl {
public:
    // The script (set before the camera acts).
    bool Network = true;  // Request goes to the real runner; off: every request fails at once
    std::map<TZkCamPropertyGroup, std::vector<std::string>> WriteURLs;
    std::map<TZkCamProperty, std::string> PropURLs;  // the value is appended
    std::map<TZkCamMovementEx, std::pair<std::string, std::string>> MoveURLs;
    std::map<TZkCamMovementEx, std::string> StopURLs;
    bool MoveTimer = false;
    TZkCamProperties Available = TZkCamProperties::All();
    TZkCamMethods AvailableMethods = TZkCamMethods::All();
    bool MethodAnswer = true;
    bool ReadAnswer = true;

    // The record.
    std::vector<TZkCamPropertyGroup> Reads;
    std::vector<std::pair<TZkCamMethod, std::string>> Methods;
    struct TUserChange {
        TZkCollectionItemOperation Operation;
        int32_t Index;
        std::string UserName, Password, OldUserName;
        TZkUserAccess Access;
    };
    std::vector<TUserChange> UserChanges;
    std::atomic<int> Requests{0};

    void Request(const TZkCamRequest& Request, TZkCamResponse& Response) override {
        Requests.fetch_add(1);
        if (!Network) {
            Response = TZkCamResponse();
            Response.Error = "no network in this test";
            return;
        }
        ZkCamRequest(Request, Response);
    }
    TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup) override {
        return Usable(Camera) ? Available : TZkCamProperties{};
    }
    TZkCamProperties GetAccessibleProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::FilterProperties(Camera->UserAccess(), Group, GetAvailableProperties(Camera, Group));
    }
    TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup) override {
        return Usable(Camera) ? AvailableMethods : TZkCamMethods{};
    }
    TZkCamMethods GetAccessibleMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::FilterMethods(Camera->UserAccess(), GetAvailableMethods(Camera, Group));
    }
    bool GetFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        if (!Usable(Camera)) return false;
        Reads.push_back(Group);
        return ReadAnswer;
    }
    bool ReadFromCamera(TZkCamera*, TZkCamPropertyGroup, TZkCamReadResult&) override { return false; }
    std::string SetToCameraURL(TZkCamera* Camera, TZkCamPropertyGroup Group, int32_t Index) override {
        if (!Usable(Camera)) return {};
        auto it = WriteURLs.find(Group);
        if (it == WriteURLs.end() || Index < 0 || Index >= static_cast<int32_t>(it->second.size())) return {};
        return it->second[static_cast<size_t>(Index)];
    }
    bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) override {
        Result.clear();
        if (!Usable(Camera)) return false;
        Methods.emplace_back(Method, Param);
        if (Method == zkcm_dmLog) Result = "log text";
        return MethodAnswer;
    }
    std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) override {
        auto it = PropURLs.find(Property);
        return Usable(Camera) && it != PropURLs.end() ? it->second + Value : std::string();
    }
    std::string GetMJpegURL(TZkCamera*) override { return {}; }
    std::string GetH264URL(TZkCamera*) override { return {}; }
    bool GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty, int32_t& Min, int32_t& Max, int32_t& Default,
                                      int32_t& Step) override {
        Min = 0, Max = 255, Default = 128, Step = 1;
        return true;
    }
    void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) override {
        URL.clear(), URL2.clear();
        auto it = MoveURLs.find(Direction);
        if (!Usable(Camera) || it == MoveURLs.end()) return;
        URL = it->second.first;
        URL2 = it->second.second;
    }
    std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) override {
        auto it = StopURLs.find(Direction);
        return Usable(Camera) && it != StopURLs.end() ? it->second : std::string();
    }
    bool NeedsMoveTimer(TZkCamera* Camera, TZkCamMovementEx Direction) override {
        return Usable(Camera) && MoveTimer && ZkIsDirection(Direction);
    }
    bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) override {
        if (!Usable(Camera)) return false;
        TUserChange c{Operation, Index, "", "", "", uaNone};
        if (Index >= 0 && Index < Camera->Users().Count()) {
            TZkCamUser* u = Camera->Users().Items(Index);
            c.UserName = u->UserName(), c.Password = u->Password(), c.OldUserName = u->OldUserName();
            c.Access = u->Access();
        }
        UserChanges.push_back(c);
        return true;
    }

private:
    // As the facade: an IP camera with a known maker and its commands free.
    static bool Usable(TZkCamera* Camera) {
        return Camera != nullptr && Camera->DeviceType() == zkdtIPCamera && !Camera->AreCommandsLocked() &&
               !Camera->IPCameraTypes().Empty();
    }
};

// Installs a scripted layer for its life.
struct TControlScope {
    TScriptedControl Control;
    TControlScope() { ZkRegisterIPCamControl(&Control); }
    ~TControlScope() { ZkRegisterIPCamControl(&ZkIPCamControlLayer()); }
    TControlScope(const TControlScope&) = delete;
    TControlScope& operator=(const TControlScope&) = delete;
};

// An IP camera known as a Foscam at 127.0.0.1, with its events recorded.
struct TControlledCamera {
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    std::vector<int32_t> SetPropertyStatus;
    std::vector<int32_t> MovedStatus;
    std::vector<int32_t> ErrorCodes;
    std::vector<std::string> ErrorTexts;

    explicit TControlledCamera(TZkSendMode Mode = zksmWait, uint16_t Port = 80) {
        Camera->SetDeviceType(zkdtIPCamera);
        Camera->SetCameraHost("127.0.0.1");
        Camera->SetCameraPort(Port);
        Camera->DoSetIPCameraTypes(TZkCameraTypes{zkctFoscam});
        Camera->DoSetUserAccess(uaAdmin);
        Camera->SetCommandMode(Mode);
        Camera->OnSetProperty = [this](TObject*, int32_t Status) { SetPropertyStatus.push_back(Status); };
        Camera->OnMoved = [this](TObject*, int32_t Status) { MovedStatus.push_back(Status); };
        Camera->OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
            ErrorCodes.push_back(Code);
            ErrorTexts.push_back(Text);
        };
    }
    // Waits for the command channel to be free (no command, no writer in flight).
    bool Idle(int TimeoutMs = 5000) {
        return test::PumpUntil([&] { return !Camera->AreCommandsLocked() && Camera->SetPropertyThread() == nullptr; },
                               TimeoutMs);
    }
};

// The control peer (tests/ipcam/control/cam_control_peer.py) and its request log.
struct TControlPeer {
    struct TEntry {
        bool Begin;
        int64_t Ms;
        std::string Path;
        int Status = 0;
    };
    std::unique_ptr<test::TPythonPeer> Peer;
    std::vector<TEntry> Log;

    explicit TControlPeer(const std::vector<std::string>& Extra = {}) {
        std::vector<std::string> args = {std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/control/cam_control_peer.py"};
        args.insert(args.end(), Extra.begin(), Extra.end());
        Peer = std::make_unique<test::TPythonPeer>(args);
    }
    uint16_t Port() const { return Peer->Port; }
    std::string URL(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(Port()) + Path; }
    // Reads what the peer has reported so far (waiting up to WaitMs for the first new line).
    void Collect(int WaitMs = 200) {
        for (int i = 0; i < 100000; ++i) {
            const std::string line = Peer->ReadLine(i == 0 ? WaitMs : 50);
            if (line.empty()) return;
            char kind[8] = {};
            long long ms = 0;
            char path[512] = {};
            int status = 0;
            if (std::sscanf(line.c_str(), "%7s %lld %511s %d", kind, &ms, path, &status) >= 3)
                Log.push_back({std::string(kind) == "begin", ms, path, status});
        }
    }
    // The paths of the requests that began, in order.
    std::vector<std::string> Begun() const {
        std::vector<std::string> out;
        for (const TEntry& e : Log)
            if (e.Begin) out.push_back(e.Path);
        return out;
    }
    // Waits until Count requests have ended.
    bool WaitEnded(size_t Count, int TimeoutMs = 5000) {
        return test::PumpUntil(
            [&] {
                Collect(20);
                size_t ended = 0;
                for (const TEntry& e : Log) ended += e.Begin ? 0 : 1;
                return ended >= Count;
            },
            TimeoutMs);
    }
};

}  // namespace orbusta::ctltest
