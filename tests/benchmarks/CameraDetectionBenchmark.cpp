// Detection over 256 loopback addresses, 127.0.1.0 to 127.0.1.255 (all of 127/8 is loopback on
// Linux), every search started at once: four simulated cameras (first-generation and CGI-proxy
// Foscam, Axis, D-Link), twelve listeners that accept and never answer, and the rest refusing.
// Reports the wall time of the whole run and of each kind (the longest search of the kind, from
// its own start) beside each kind's bound from the medium preset: connect 3000 ms twice, receive
// 1500 ms, plus the 1000 ms wait step. Target: total <= the slowest bound + 1 s; a refused
// address in < 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"

namespace orbusta {
namespace {

constexpr double kMediumBoundMs = 3000 * 2 + 1500 + 1000;

std::string Address(int I) { return "127.0.1." + std::to_string(I); }

void BM_DetectionOver256Addresses(benchmark::State& State) {
    const std::string sim = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/sim/camera_sim.py";
    const int port = test::PickFreePort();
    const std::pair<int, const char*> cameras[] = {{10, "foscam1"}, {20, "foscam2"}, {30, "axis"}, {40, "dlink"}};
    std::vector<std::unique_ptr<test::TPythonPeer>> peers;
    for (const auto& [i, kind] : cameras)
        peers.push_back(std::make_unique<test::TPythonPeer>(std::vector<std::string>{
            sim, "--kind", kind, "--host", Address(i), "--port", std::to_string(port), "--lifetime", "120"}));
    std::string silent;
    for (int i = 100; i < 112; ++i) silent += (silent.empty() ? "" : ",") + Address(i);
    peers.push_back(std::make_unique<test::TPythonPeer>(std::vector<std::string>{
        sim, "--kind", "silent", "--host", silent, "--port", std::to_string(port), "--lifetime", "120"}));
    for (const auto& p : peers)
        if (p->Port == 0) {
            State.SkipWithError("a simulated camera did not start");
            return;
        }

    for (auto _ : State) {
        std::vector<std::unique_ptr<TZkCamera>> all;
        std::vector<double> doneMs(256, -1), startMs(256, 0);
        std::vector<int> status(256, -1);
        const auto t0 = std::chrono::steady_clock::now();
        auto since = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        };
        for (int i = 0; i < 256; ++i) {
            auto camera = std::make_unique<TZkCamera>();
            camera->SetCameraHost(Address(i));
            camera->SetCameraPort(static_cast<uint16_t>(port));
            camera->SetUserName("admin");
            camera->SetUserPassword("admin-pw");
            camera->SetCommandMode(zksmNoWait);
            camera->OnSearchComplete = [&, i](TObject*, int32_t S) {
                doneMs[i] = since();
                status[i] = S;
            };
            all.push_back(std::move(camera));
        }
        for (int i = 0; i < 256; ++i) {
            startMs[i] = since();
            all[i]->SearchCamera({});
        }
        test::PumpUntil([&] { return std::all_of(doneMs.begin(), doneMs.end(), [](double d) { return d >= 0; }); },
                        60000);
        const double total = since();
        double cameraMs = 0, silentMs = 0, refusedMs = 0;
        int found = 0;
        for (int i = 0; i < 256; ++i) {
            const bool isCamera = i == 10 || i == 20 || i == 30 || i == 40;
            const bool isSilent = i >= 100 && i < 112;
            double& slot = isCamera ? cameraMs : isSilent ? silentMs : refusedMs;
            slot = std::max(slot, doneMs[i] - startMs[i]);
            found += isCamera && status[i] == 0;
        }
        State.counters["total_ms"] = total;
        State.counters["camera_ms"] = cameraMs;
        State.counters["silent_ms"] = silentMs;
        State.counters["refused_ms"] = refusedMs;
        State.counters["bound_ms"] = kMediumBoundMs;
        State.counters["cameras_found"] = found;
        all.clear();
    }
}
BENCHMARK(BM_DetectionOver256Addresses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orbusta
