// A camera for the stream-worker tests: a hashing viewer and every stream event recorded
// (errors from any thread under a lock; the end, start and login-failed events on the main
// thread). Header only; the rig owns its camera and frees it before its records.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta::camtest {

// Entries of a folder (descriptors in /proc/self/fd, threads in /proc/self/task).
inline int CountEntries(const char* Dir) {
    int n = 0;
    if (DIR* d = ::opendir(Dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Whether something listens on 127.0.0.1:Port (read from the kernel's socket table, so that a
// server taking one client only is not used up by the check).
inline bool IsListening(int Port) {
    std::ifstream tcp("/proc/net/tcp");
    const std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    char entry[64];
    std::snprintf(entry, sizeof entry, "0100007F:%04X 00000000:0000 0A", Port);
    return all.find(entry) != std::string::npos;
}

// FFmpeg's own HTTP MJPEG server of a live test pattern (Size "WxH", 25 frames per second) at
// http://127.0.0.1:<Port>/video.mjpg; true once it listens. It serves one client only, so its
// listener is watched for, not connected to.
inline bool StartFFmpegMjpegServer(test::ChildProcess& Server, int Port, const std::string& Size) {
    EXPECT_TRUE(test::ProgramExists("/usr/bin/ffmpeg")) << "ffmpeg is needed";
    if (!Server.Start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc2=size=" + Size + ":rate=25", "-f", "mpjpeg", "-listen", "1",
                       "http://127.0.0.1:" + std::to_string(Port) + "/video.mjpg"},
                      true))
        return false;
    return test::PumpUntil([&] { return IsListening(Port); }, 10000);
}

struct TCamStreamRig {
    struct TError {
        int32_t Code;
        std::string Text;
        bool Critical;
    };
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view", true};
    std::mutex Lock;  // guards Errors
    std::vector<TError> Errors;
    std::atomic<int> Ends{0}, EndStatus{-1}, FileEnds{0}, FileStatus{-1}, Starts{0};
    std::vector<std::string> Texts;  // every text an event showed (main thread)

    // UseFFmpeg: the camera's FFmpeg option (off: the suite's own client plays).
    explicit TCamStreamRig(bool UseFFmpeg) {
        Camera->FFMpegProperty()->SetUseFFMpeg(UseFFmpeg);
        Camera->OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool& Critical) {
            std::lock_guard lock(Lock);
            Errors.push_back({Code, Text, Critical});
        };
        Camera->SetOnEndVideoStream([this](TObject*, int32_t Status) {
            EndStatus.store(Status);
            Ends.fetch_add(1);
        });
        Camera->OnEndVideoFile = [this](TObject*, int32_t Status) {
            FileStatus.store(Status);
            FileEnds.fetch_add(1);
        };
        Camera->SetOnStartVideoStream([this](TObject*) { Starts.fetch_add(1); });
        Camera->OnLoginFailed = [this](TObject*, const std::string& URL) { Texts.push_back("failed " + URL); };
        Camera->RegisterCamView(&Viewer);
    }
    ~TCamStreamRig() {
        test::Watchdog dog("destroying a camera");
        Camera.reset();
    }
    TCamStreamRig(const TCamStreamRig&) = delete;
    TCamStreamRig& operator=(const TCamStreamRig&) = delete;

    std::vector<TError> ErrorsNow() {
        std::lock_guard lock(Lock);
        return Errors;
    }
    std::vector<int32_t> Codes() {
        std::vector<int32_t> codes;
        for (const TError& e : ErrorsNow()) codes.push_back(e.Code);
        return codes;
    }
    int CountOf(int32_t Code) {
        int n = 0;
        for (const TError& e : ErrorsNow()) n += e.Code == Code;
        return n;
    }
    bool Ended() const { return !Camera->IsStreamPlaying() && !Camera->IsFilePlaying(); }
    // Frames of Width x Height that reached the viewer.
    size_t FramesOf(int32_t Width, int32_t Height) {
        size_t n = 0;
        for (const auto& e : Log.Of("view")) n += e.Width == Width && e.Height == Height;
        return n;
    }
    void Play(const std::string& URL) {
        Camera->SetURL(URL);
        Camera->PlayVideoStream();
    }
    void StopAndWait() {
        test::Watchdog dog("stopping a stream", 10000);
        Camera->Abort();
        Camera->WaitForVideoStream();
        Camera->WaitForVideoFile();
    }
};

}  // namespace orbusta::camtest
