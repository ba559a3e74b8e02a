// Helpers of the camera tests: a scratch folder, MJPEG fixtures made by FFmpeg, frames that
// carry their own number, and small consumers (viewer, sender, recorder) that register with a
// camera and record what reaches them. Header-only; the consumers are called on the camera's
// delivering threads and guard what they record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkThreads.h"
#include "engines/MZkCamRecorder.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "streaming/sender/MZkSender.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta::camtest {

// A folder of its own under the temporary folder, removed with its contents.
class TScratchDir : public test::TTempFolder {
public:
    TScratchDir() : TTempFolder("orbusta-cam-") {}
};

// Runs a command made of fixed words and our own paths; true on exit status 0.
inline bool RunTool(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a command made of fixed words and our own paths; what it printed on its output.
inline std::string RunOutput(const std::string& Command) {
    std::string out;
    FILE* pipe = popen((Command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& FileName, const std::vector<uint8_t>& Bytes) {
    std::ofstream out(FileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// An MJPEG clip of concatenated JPEG images made by FFmpeg, and the same images one by one as
// FFmpeg cut them (stream copy), so the test never cuts them with the code under test.
struct TMjpegClip {
    std::vector<uint8_t> Clip;
    std::vector<std::vector<uint8_t>> Frames;
};

inline bool MakeMjpegClip(const TScratchDir& Dir, const std::string& Size, int Rate, int Seconds,
                          const std::string& Quality, TMjpegClip& Out) {
    const std::string clip = Dir.File("clip.mjpg");
    if (!RunTool("ffmpeg -nostdin -y -f lavfi -i testsrc=size=" + Size + ":rate=" + std::to_string(Rate) + " -t " +
                 std::to_string(Seconds) + " " + Quality + " -f mjpeg " + clip))
        return false;
    if (!RunTool("ffmpeg -nostdin -y -f mjpeg -i " + clip + " -c copy -f image2 " + Dir.File("f%04d.jpg")))
        return false;
    Out.Clip = ReadBytes(clip);
    Out.Frames.clear();
    for (int i = 1; i < 100000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.jpg", i);
        if (!std::filesystem::exists(Dir.File(name))) break;
        Out.Frames.push_back(ReadBytes(Dir.File(name)));
    }
    return !Out.Clip.empty() && !Out.Frames.empty();
}

// FNV-1a over blue, green and red of every pixel, with the size mixed in.
inline uint64_t FrameHash(const TZkMBitmap& Frame) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    mix(static_cast<uint8_t>(Frame.Width())), mix(static_cast<uint8_t>(Frame.Height()));
    const auto* px = reinterpret_cast<const uint8_t*>(Frame.Data());
    for (int64_t i = 0; i < Frame.GetLength(); ++i) {
        mix(px[i * 4]), mix(px[i * 4 + 1]), mix(px[i * 4 + 2]);
    }
    return h;
}

// The hashes of the images decoded one by one through the JPEG facade.
inline std::vector<uint64_t> ReferenceHashes(const std::vector<std::vector<uint8_t>>& Frames) {
    std::vector<uint64_t> out;
    TZkImageWrapper coder;
    for (const auto& f : Frames) {
        TMemoryStream s;
        s.WriteBuffer(f.data(), static_cast<int64_t>(f.size()));
        s.SetPosition(0);
        TZkMBitmap frame;
        EXPECT_TRUE(coder.LoadFromStream(s, static_cast<int32_t>(f.size()), &frame));
        out.push_back(FrameHash(frame));
    }
    return out;
}

// A frame whose pixels all carry Number in blue and green (low and high byte), so a consumer
// can tell which frame it got; red marks the column, so a turned frame shows it.
inline TZkMBitmap NumberedFrame(int32_t Width, int32_t Height, uint16_t Number) {
    TZkMBitmap frame(Width, Height);
    for (int32_t y = 0; y < Height; ++y) {
        uint8_t* row = frame.ScanLine(y);
        for (int32_t x = 0; x < Width; ++x) {
            row[x * 4] = static_cast<uint8_t>(Number & 0xFF);
            row[x * 4 + 1] = static_cast<uint8_t>(Number >> 8);
            row[x * 4 + 2] = static_cast<uint8_t>(x & 0xFF);
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

inline int32_t FrameNumber(const TZkMBitmap& Frame) {
    if (Frame.IsEmpty()) return -1;
    const uint8_t* p = Frame.ScanLine(0);
    return p[0] | (p[1] << 8);
}

// Everything the consumers saw, in order.
class TDeliveryLog {
public:
    struct TEntry {
        std::string Who;
        int32_t Number = -1;
        uint64_t Hash = 0;
        int32_t Width = 0, Height = 0;
        std::thread::id Thread;
        const void* Wrapper = nullptr;  // senders: the wrapper handed over
    };
    void Add(const std::string& Who, const TZkMBitmap& Frame, bool Hash, const void* Wrapper = nullptr) {
        TEntry e{Who,           FrameNumber(Frame), Hash ? FrameHash(Frame) : 0,
                 Frame.Width(), Frame.Height(),     std::this_thread::get_id(),
                 Wrapper};
        std::lock_guard lock(FMutex);
        FEntries.push_back(e);
    }
    std::vector<TEntry> Entries() const {
        std::lock_guard lock(FMutex);
        return FEntries;
    }
    std::vector<TEntry> Of(const std::string& Who) const {
        std::vector<TEntry> out;
        for (const TEntry& e : Entries())
            if (e.Who == Who) out.push_back(e);
        return out;
    }
    size_t Count(const std::string& Who) const { return Of(Who).size(); }
    void Clear() {
        std::lock_guard lock(FMutex);
        FEntries.clear();
    }

private:
    mutable std::mutex FMutex;
    std::vector<TEntry> FEntries;
};

class TTestViewer : public TComponent, public IZkCamViewer {
public:
    TTestViewer(TDeliveryLog& Log, std::string Name, bool Hash = false)
        : FLog(Log), FName(std::move(Name)), FHash(Hash) {}
    void ViewerGetImageBMP(TObject* /*Sender*/, TZkMBitmap* Frame, const TGUID& /*AGUID*/, uint16_t /*AVideoIndex*/,
                           bool /*IsCamera*/) override {
        FLog.Add(FName, *Frame, FHash);
        if (OnFrame) OnFrame(*Frame);
    }
    void ViewerBeginVideoStream(TObject* /*Sender*/) override { Begins.fetch_add(1); }
    void ViewerDoneVideoStream(TObject* /*Sender*/, int32_t Status) override {
        Dones.fetch_add(1);
        LastStatus.store(Status);
    }
    void ClearLastFrame(bool /*IsCallEvent*/) override { Clears.fetch_add(1); }
    bool ViewerFullScreen() const override { return FullScreen.load(); }

    std::atomic<bool> FullScreen{false};
    std::atomic<int> Begins{0}, Dones{0}, Clears{0}, LastStatus{-1};
    std::function<void(TZkMBitmap&)> OnFrame;  // assign before registering

private:
    TDeliveryLog& FLog;
    std::string FName;
    bool FHash;
};

class TTestSender : public TZkCamSender {
public:
    TTestSender(TDeliveryLog& Log, std::string Name) : FLog(Log), FName(std::move(Name)) {}
    void SenderGetImage(TObject* /*Sender*/, TZkImageWrapper* Image, const TGUID& /*SourceGUID*/,
                        uint16_t /*VideoIndex*/) override {
        FLog.Add(FName, *Image->GetBitmap(), false, Image);
    }

private:
    TDeliveryLog& FLog;
    std::string FName;
};

class TTestRecorder : public TZkCamRecorder {
public:
    TTestRecorder(TDeliveryLog& Log, std::string Name, bool Hash = false)
        : FLog(Log), FName(std::move(Name)), FHash(Hash) {}
    void RecorderGetImage(TObject* /*Sender*/, TZkMBitmap* Frame, const TGUID& /*GUID*/,
                          uint16_t /*VideoIndex*/) override {
        FLog.Add(FName, *Frame, FHash);
        if (OnFrame) OnFrame(*Frame);
    }
    std::function<void(TZkMBitmap&)> OnFrame;  // assign before registering

private:
    TDeliveryLog& FLog;
    std::string FName;
    bool FHash;
};

// Feeds Bytes to the camera's intake in pieces of 1 .. MaxChunk bytes (a fixed seed, so a
// failure repeats), applying the intake's back-pressure with a bounded wait.
inline void FeedInChunks(TZkGetData& Intake, const std::vector<uint8_t>& Bytes, size_t MaxChunk, uint32_t Seed) {
    uint32_t state = Seed;
    size_t at = 0;
    while (at < Bytes.size()) {
        state = state * 1664525u + 1013904223u;
        const size_t n = std::min(Bytes.size() - at, 1 + (state >> 8) % MaxChunk);
        Intake.CopyFromBuffer(Bytes.data() + at, static_cast<int64_t>(n));
        at += n;
        test::PumpUntil([&] { return !Intake.IsCheckData(); }, 5000);
    }
}

}  // namespace orbusta::camtest
