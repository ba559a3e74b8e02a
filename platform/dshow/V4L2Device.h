// A V4L2 video-capture node as a capture device: formats from the format, frame-size and
// frame-interval enumerations, format and rate setting, user and camera controls mapped to the
// camera-control and video-amplifier ids, and memory-mapped streaming on a thread of its own.
// Owned by its capture filter; see CaptureDevice.h for the threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/CaptureDevice.h"

namespace orbusta::dshow {

class TV4L2Device : public IZkCaptureDevice {
public:
    // Opens Path; null when it is not a streaming video-capture node.
    static std::unique_ptr<TV4L2Device> Open(const std::string& Path);
    // The card name of a streaming video-capture node; empty for anything else.
    static std::string CaptureCardName(const std::string& Path);
    ~TV4L2Device() override;

    std::vector<TAMMediaType> Capabilities() override;
    HRESULT GetFormat(TAMMediaType& Mt) override;
    HRESULT SetFormat(const TAMMediaType& Mt) override;
    bool HasControlGroup(TControlGroup Group) override;
    HRESULT GetRange(TControlGroup Group, int32_t Id, TControlRange& Range) override;
    HRESULT Get(TControlGroup Group, int32_t Id, int32_t& Value, int32_t& Flags) override;
    HRESULT Set(TControlGroup Group, int32_t Id, int32_t Value, int32_t Flags) override;
    HRESULT Start(TSampleHandler OnSample, TDeviceLostHandler OnLost) override;
    void Stop() override;

    // Buffers queued to the driver while streaming.
    static constexpr uint32_t kBufferCount = 4;

private:
    explicit TV4L2Device(int Fd) : FFd(Fd) {}
    void StreamLoop(TSampleHandler OnSample, TDeviceLostHandler OnLost);
    void ReleaseBuffers();
    bool ControlExists(uint32_t Cid);

    struct TBuffer {
        void* Start = nullptr;
        size_t Length = 0;
    };

    const int FFd;
    // Set by Start, cleared by Stop, both on the graph's thread; the streaming thread reads the
    // buffers while it runs (Stop joins it before they go).
    std::vector<TBuffer> FBuffers;
    std::thread FThread;
    int FWakeFd = -1;  // eventfd that ends the streaming thread's wait
    std::atomic<bool> FStreaming{false};
};

}  // namespace orbusta::dshow
