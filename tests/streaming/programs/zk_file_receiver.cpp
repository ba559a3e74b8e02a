// Helper program for the two-process file tests: a receiver on 127.0.0.1 that writes every
// file chunk it gets at its offset into one output file and prints its file events.
// Usage: zk_file_receiver tcp|http PORT OUT_FILE
// Prints "receiving NAME TOTAL", one "data first=OFFSET" line, then "received NAME TOTAL" and
// "data bytes=N ordered=0|1" (1 when every chunk began where the one before ended). Exits 0
// after the received event, 1 on a bad argument, 2 when no file completed within ~100 s.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkReceiver.h"

using namespace orbusta;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s tcp|http PORT OUT_FILE\n", argv[0]);
        return 1;
    }
    const TZkProtocol protocol = std::strcmp(argv[1], "http") == 0 ? zkpHTTP : zkpTCP;
    const long port = std::strtol(argv[2], nullptr, 10);
    if (port <= 0 || port > 65535) return 1;
    const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return 1;

    std::atomic<int64_t> bytes{0}, next{-1};
    std::atomic<bool> ordered{true}, done{false};
    TZkCamReceiver receiver;
    receiver.SetProtocol(protocol);
    receiver.SetPort(uint16_t(port));
    receiver.OnReceivingFile = [](TObject*, TZkSessionKey, const std::string& Name, int64_t Total, TZkSocket,
                                  const TGUID&, const TGUID&, const TGUID&) {
        std::printf("receiving %s %lld\n", Name.c_str(), static_cast<long long>(Total));
        std::fflush(stdout);
    };
    receiver.OnReceiveFileData = [&](TObject*, TZkSessionKey, const std::string&, int64_t Offs, int64_t, TStream* Data,
                                     TZkSocket, const TGUID&, const TGUID&, const TGUID&, uint16_t) {
        std::vector<uint8_t> buf(size_t(Data->Size()));
        Data->SetPosition(0);
        if (!buf.empty()) Data->ReadBuffer(buf.data(), int64_t(buf.size()));
        if (next.load() < 0) {
            std::printf("data first=%lld\n", static_cast<long long>(Offs));
            std::fflush(stdout);
        } else if (next.load() != Offs) {
            ordered = false;
        }
        if (!buf.empty() && ::pwrite(out, buf.data(), buf.size(), Offs) != ssize_t(buf.size())) ordered = false;
        next = Offs + int64_t(buf.size());
        bytes += int64_t(buf.size());
    };
    receiver.OnReceivedFile = [&](TObject*, TZkSessionKey, const std::string& Name, int64_t Total, TZkSocket,
                                  const TGUID&, const TGUID&, const TGUID&) {
        std::printf("received %s %lld\n", Name.c_str(), static_cast<long long>(Total));
        done = true;
    };
    receiver.SetActive(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (!done.load() && std::chrono::steady_clock::now() < until) Application()->HandleMessage(10);
    receiver.SetActive(false);
    ::close(out);
    std::printf("data bytes=%lld ordered=%d\n", static_cast<long long>(bytes.load()), ordered.load() ? 1 : 0);
    std::fflush(stdout);
    return done.load() ? 0 : 2;
}
