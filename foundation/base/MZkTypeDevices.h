// The process-wide list of video capture devices with their video modes, and the rule that picks
// the mode best fitting a wanted size. The list owns its devices and hands out copies; the
// web-camera worker refills it on its thread while the camera and dialogs read it on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// One capture device: its name, its device path and the modes it offers. A plain value.
class TZkMVideoDevice : public TObject {
public:
    TZkMVideoDevice();

    int32_t GetVideoModeCount() const { return static_cast<int32_t>(FVideoModeList.size()); }
    // A copy of the mode at Index; EListError outside the list.
    TZkCamVideoMode GetVideoModeList(int32_t Index) const;
    void AddVideoMode(const TZkCamVideoMode& Mode) { FVideoModeList.push_back(Mode); }

    // The index of the mode to use for Width x Height: the mode of exactly that size; else,
    // among the modes not wider and not higher, the first with the smallest area difference;
    // else the first mode overall with the smallest area difference; -1 without modes.
    int32_t FindMostAppropriateVideoMode(int32_t Width, int32_t Height) const;

    std::string DeviceName;
    std::string DeviceId;                // the capture interface's device path
    TZkCamVideoMode DeviceCurVideoMode;  // the mode in use

private:
    std::vector<TZkCamVideoMode> FVideoModeList;
};

// The device list. Every call takes the list's own lock, so a refill on the capture thread never
// frees a device that a reader is looking at: readers get copies.
class TZkMVideoDeviceList : public TObject {
public:
    int32_t GetVideoDeviceCount() const;
    // A copy of the device at Index; EListError outside the list.
    TZkMVideoDevice GetVideoDeviceList(int32_t Index) const;
    void Clear();

    // The device whose name and id both equal the given texts (exact, case-sensitive).
    std::optional<TZkMVideoDevice> FindVideoDevice(const std::string& Name, const std::string& Id) const;
    // Appends a device of that name and id unless one is listed already.
    void AddVideoDevice(const std::string& Name, const std::string& Id);

    // Changes the device at Index in place, under the list's lock (the worker fills a device's
    // modes and current mode this way). Change must not call back into the list. EListError
    // outside the list.
    void ModifyVideoDevice(int32_t Index, const std::function<void(TZkMVideoDevice&)>& Change);

private:
    const TZkMVideoDevice& At(int32_t Index) const ZK_REQUIRES(FLock);

    // Guards the device list. ModifyVideoDevice runs the worker's change under it (the change
    // must not call back into the list); no other callback runs under it.
    mutable TZkMutex FLock;
    std::vector<TZkMVideoDevice> FVideoDeviceList ZK_GUARDED_BY(FLock);
};

// The one device list of the process, created on first use and freed at exit.
TZkMVideoDeviceList& VideoDevices();

}  // namespace orbusta
