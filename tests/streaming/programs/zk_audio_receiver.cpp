// Helper program for the two-process audio tests: a receiver on 127.0.0.1 whose audio output
// records every PCM block it is given into a file.
// Usage: zk_audio_receiver PORT OUT_FILE EXPECTED_BYTES
// Prints one line per block, "block size=S duration=D rate=R bits=B channels=C", then
// "total=N". Exits 0 once EXPECTED_BYTES arrived, 1 on a bad argument, 2 after ~60 s without.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "audio/MZkAudioOutput.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkFormatInfo.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkReceiver.h"

using namespace orbusta;

namespace {

// An audio output that writes what it is handed instead of playing it.
class TRecordingOutput : public TCustomZkAudioOutput {
public:
    explicit TRecordingOutput(FILE* Out) : FOut(Out) {}
    void PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID&, uint16_t, int64_t&, uint32_t& ADuration,
                   int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample, int32_t& AChannels, bool, bool) override {
        std::lock_guard<std::mutex> lock(FLock);
        const int32_t size = ADataSize;
        if (size > 0) std::fwrite(AStream->Memory() + AStream->Position(), 1, size_t(size), FOut);
        std::printf("block size=%d duration=%u rate=%d bits=%d channels=%d\n", size, ADuration, ASamplesPerSec,
                    GetBitsPerSample(ABitsPerSample), AChannels);
        Total += size;
    }
    bool GetAudioDeviceId(int32_t&) override { return false; }
    std::atomic<int64_t> Total{0};

private:
    std::mutex FLock;
    FILE* FOut;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT OUT_FILE EXPECTED_BYTES\n", argv[0]);
        return 1;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const long long expected = std::strtoll(argv[3], nullptr, 10);
    FILE* out = std::fopen(argv[2], "wb");
    if (port <= 0 || port > 65535 || expected <= 0 || out == nullptr) return 1;
    TRecordingOutput output(out);
    output.SetActive(true);
    TZkCamReceiver receiver;
    receiver.SetProtocol(zkpTCP);
    receiver.SetPort(uint16_t(port));
    receiver.SetAudioOutput(&output);
    receiver.SetActive(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.Total.load() < expected && std::chrono::steady_clock::now() < until) Application()->HandleMessage(10);
    receiver.SetActive(false);
    receiver.SetAudioOutput(nullptr);
    std::fclose(out);
    std::printf("total=%lld\n", static_cast<long long>(output.Total.load()));
    std::fflush(stdout);
    return output.Total.load() >= expected ? 0 : 2;
}
