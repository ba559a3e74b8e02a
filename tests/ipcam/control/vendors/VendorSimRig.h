// A camera wired to one simulated IP camera (tests/ipcam/sim/camera_sim.py) for the vendor
// interface tests: the simulator runs as a child process on a loopback port of its choosing and
// reports every request it received; the camera is set up as detection would leave it (maker,
// generation, access level). Header only; main thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "ipcam/control/MZkIPCamAPI.h"
#include "support/PythonPeer.h"

namespace orbusta::vendortest {

inline std::string SimScript() { return std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/sim/camera_sim.py"; }

class TSimCamera {
public:
    explicit TSimCamera(const std::string& Kind, const std::vector<std::string>& Extra = {}) {
        std::vector<std::string> args{SimScript(), "--kind", Kind, "--lifetime", "90"};
        args.insert(args.end(), Extra.begin(), Extra.end());
        FPeer = std::make_unique<test::TPythonPeer>(args);
        EXPECT_NE(FPeer->Port, 0) << "the simulated " << Kind << " camera did not start";
    }
    uint16_t Port() const { return FPeer->Port; }

    // The report lines since the last call ("request ..." lines), and the peak of requests in
    // progress at once.
    std::vector<std::string> Lines() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        EXPECT_TRUE(connected) << "the simulated camera does not answer its report request";
        if (connected) {
            const char ask[] = "REPORT\r\n\r\n";
            (void)!::write(s, ask, sizeof ask - 1);
        }
        ::close(s);
        std::vector<std::string> lines;
        for (const std::string& l : FPeer->Report(20000)) {
            if (l.rfind("max_inflight ", 0) == 0) MaxInflight = std::stoi(l.substr(13));
            else lines.push_back(l);
        }
        return lines;
    }
    // The request targets (path and query as sent) since the last call, in order, without the
    // first leg of a Digest exchange (the request the camera answered with its challenge).
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const std::string& l : Lines()) {
            const size_t at = l.find(" target=");
            if (at == std::string::npos || l.find(" user=- level=none status=401 ") != std::string::npos) continue;
            const size_t end = l.find(" user=", at);
            out.push_back(l.substr(at + 8, end - at - 8));
        }
        return out;
    }
    int MaxInflight = 0;

private:
    std::unique_ptr<test::TPythonPeer> FPeer;
};

// Sets up Camera as detection leaves it for a camera at 127.0.0.1:Port.
inline void SetUpDetected(TZkCamera& Camera, uint16_t Port, TZkCameraTypes Makers, TZkProtocolVersion Version,
                          const std::string& User, const std::string& Password, TZkUserAccess Access) {
    Camera.SetCameraHost("127.0.0.1");
    Camera.SetCameraPort(Port);
    Camera.SetUserName(User);
    Camera.SetUserPassword(Password);
    Camera.DoSetIPCameraTypes(Makers);
    Camera.DoSetProtocolVersion(Version);
    Camera.DoSetUserAccess(Access);
}

inline std::string Joined(const std::vector<std::string>& Lines) {
    std::string all;
    for (const std::string& l : Lines) all += l + "\n";
    return all;
}

}  // namespace orbusta::vendortest
