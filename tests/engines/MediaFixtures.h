// Test helpers of the engine tests: media files made by ffmpeg in the test's own folder, frame
// counts read by ffprobe, and a log of everything a media object reports. Header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engines/MZkFFMPEGObject.h"
#include "foundation/imaging/MZkBitmap.h"
#include "support/CommandOutput.h"

// FFmpeg's decoder threads synchronise through atomics inside libavcodec and libavutil, which
// ThreadSanitizer does not see (the libraries are not instrumented), so it reports their buffer
// hand-overs as races. Those reports are about FFmpeg's own threads and are left out; races in
// the suite's code are still reported. The same holds for GStreamer and GLib. Each engine test
// program includes this header once.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so.59\n"
           "race:libavutil.so.57\n"
           // GStreamer and GLib hand buffers, messages and recycled memory between their threads
           // through their own atomics and futex-based locks, which ThreadSanitizer does not see
           // either; races reported inside them, or on memory they handed over, are left out.
           "race:libglib-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgstreamer-1.0.so.0\n"
           "race:libgstbase-1.0.so.0\n"
           "race:libgstvideo-1.0.so.0\n"
           "race:libgstapp-1.0.so.0\n"
           "race:libgstrtp-1.0.so.0\n"
           "race:libgstrtsp-1.0.so.0\n"
           "race:/gstreamer-1.0/\n"
           "race:libsoup\n"
           "race:libproxy.so.1\n"
           "race:libffi.so.8\n"
           "deadlock:libgstvideo-1.0.so.0\n"
           "deadlock:libavcodec.so.59\n";
}
#endif

namespace orbusta::test {

inline int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs ffmpeg with Args writing Path; true when it succeeded.
inline bool MakeMedia(const std::string& Path, const std::string& Args) {
    std::string out = CommandOutput("ffmpeg -nostdin -v error -y " + Args + " '" + Path + "' 2>&1 && echo MADE");
    bool ok = out.size() >= 5 && out.compare(out.size() - 5, 5, "MADE\n") == 0;
    if (!ok) ADD_FAILURE() << "ffmpeg could not make " << Path << ": " << out;
    return ok;
}

// Video frames of the file as ffprobe decodes them.
inline int ProbeFrameCount(const std::string& Path) {
    std::string out = CommandOutput(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        Path + "'");
    return std::atoi(out.c_str());
}

struct TLoggedFrame {
    int64_t AtMs;
    double Pts;
    int32_t Width, Height;
    TObject* Sender;
    uint32_t CenterPixel;
};

struct TLoggedError {
    int32_t Code;
    std::string Text;
    bool Critical;
};

struct TLoggedAudio {
    int32_t Size, Rate, Channels;
    TZkBitsPerSample Bits;
    TObject* Sender;
};

// Everything a media object reported, in order; safe to fill from the frame queue thread.
class TPlayLog {
public:
    void Attach(TZkMFFMPEG& Media, bool WithAudio) {
        Media.OnChangeState = [this](TObject*, TZkFFMState State) {
            std::lock_guard<std::mutex> g(Lock);
            States.push_back(State);
        };
        Media.OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool& Critical) {
            std::lock_guard<std::mutex> g(Lock);
            Errors.push_back({Code, Text, Critical});
        };
        Media.OnStartPlay = [this](TObject*) { StartMs = WallMs(); };
        Media.OnAborted = [this](TObject*) { Aborted = true; };
        Media.OnNewImage = [this](TObject* Sender, TZkMBitmap* Img, double Pts) {
            std::lock_guard<std::mutex> g(Lock);
            uint32_t center = Img->Data()[static_cast<size_t>(Img->Height() / 2) * Img->Width() + Img->Width() / 2];
            Frames.push_back({WallMs(), Pts, Img->Width(), Img->Height(), Sender, center});
            return FrameLimit < 0 || static_cast<int>(Frames.size()) < FrameLimit;
        };
        if (WithAudio)
            Media.OnGetAudio = [this](TObject* Sender, TMemoryStream* Stream, int32_t& Size, uint16_t, int64_t&,
                                      uint32_t&, int32_t& Rate, TZkBitsPerSample& Bits, int32_t& Channels) {
                std::lock_guard<std::mutex> g(Lock);
                EXPECT_EQ(Stream->Size(), Size);
                Audio.push_back({Size, Rate, Channels, Bits, Sender});
            };
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> g(Lock);
        return Frames.size();
    }
    bool HasError(int32_t Code) {
        std::lock_guard<std::mutex> g(Lock);
        for (const TLoggedError& e : Errors)
            if (e.Code == Code) return true;
        return false;
    }

    std::mutex Lock;
    std::vector<TZkFFMState> States;
    std::vector<TLoggedFrame> Frames;
    std::vector<TLoggedError> Errors;
    std::vector<TLoggedAudio> Audio;
    int64_t StartMs = 0;
    bool Aborted = false;
    int FrameLimit = -1;  // OnNewImage answers False at this many frames
};

}  // namespace orbusta::test
