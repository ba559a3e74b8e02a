/*
 * Keeps the capture devices with their video modes and picks a mode for a wanted size. Calls on
 * the device list lock it first, then search, copy or change entries, so callers work on copies
 * and write back through ModifyVideoDevice. Mode selection works on a single device and takes no
 * lock itself.
 */
#include "foundation/base/MZkTypeDevices.h"

#include <cstdlib>

namespace orbusta {

namespace {

[[noreturn]] void IndexError(int32_t Index) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

}  // namespace

TZkMVideoDevice::TZkMVideoDevice() {
    // No mode chosen yet: unknown size and colour model.
    DeviceCurVideoMode.Index = 0;
    DeviceCurVideoMode.Width = -1;
    DeviceCurVideoMode.Height = -1;
    DeviceCurVideoMode.ColorDepth = 0;
    DeviceCurVideoMode.ColorModel = zkcmOther;
}

TZkCamVideoMode TZkMVideoDevice::GetVideoModeList(int32_t Index) const {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (Index < 0 || Index >= GetVideoModeCount()) IndexError(Index);
    return FVideoModeList[static_cast<size_t>(Index)];
}

// Modes that fit inside the wanted size win even when a larger one is closer in area. For 1200 x
// 700 (840000 pixels) with modes 640 x 480 and 1280 x 720, the differences are 532800 and 81600,
// yet 640 x 480 is chosen because the other is too wide.
int32_t TZkMVideoDevice::FindMostAppropriateVideoMode(int32_t Width, int32_t Height) const {
    // Areas in 64 bits: two large sizes multiplied overflow 32.
    const int64_t wanted = static_cast<int64_t>(Width) * Height;
    auto distance = [wanted](const TZkCamVideoMode& m) {
        return std::llabs(wanted - static_cast<int64_t>(m.Width) * m.Height);
    };

    // -1 means no candidate yet, so bestDistance is not compared until a first mode has set it.
    int32_t best = -1;
    int64_t bestDistance = 0;
    for (size_t i = 0; i < FVideoModeList.size(); ++i) {
        const TZkCamVideoMode& m = FVideoModeList[i];
        if (m.Width == Width && m.Height == Height) return static_cast<int32_t>(i);
        if (m.Width <= Width && m.Height <= Height) {
            const int64_t d = distance(m);
            if (best < 0 || d < bestDistance) {
                best = static_cast<int32_t>(i);
                bestDistance = d;
            }
        }
    }
    if (best >= 0) return best;

    // Reached only when no mode fits, with best still -1. For 100 x 100 with modes 320 x 240 and
    // 160 x 120, the differences are 66800 and 9200, so the second is taken.
    for (size_t i = 0; i < FVideoModeList.size(); ++i) {
        const int64_t d = distance(FVideoModeList[i]);
        if (best < 0 || d < bestDistance) {
            best = static_cast<int32_t>(i);
            bestDistance = d;
        }
    }
    return best;
}

// The reference points into the vector and holds only while the caller keeps FLock; a later Clear
// or append may invalidate it.
const TZkMVideoDevice& TZkMVideoDeviceList::At(int32_t Index) const {
    if (Index < 0 || static_cast<size_t>(Index) >= FVideoDeviceList.size()) IndexError(Index);
    return FVideoDeviceList[static_cast<size_t>(Index)];
}

int32_t TZkMVideoDeviceList::GetVideoDeviceCount() const {
    TZkGuard lock(FLock);
    // The count can be outdated once the lock is released, so an index below it may still raise
    // EListError after a Clear.
    return static_cast<int32_t>(FVideoDeviceList.size());
}

TZkMVideoDevice TZkMVideoDeviceList::GetVideoDeviceList(int32_t Index) const {
    TZkGuard lock(FLock);
    return At(Index);
}

void TZkMVideoDeviceList::Clear() {
    TZkGuard lock(FLock);
    FVideoDeviceList.clear();
}

std::optional<TZkMVideoDevice> TZkMVideoDeviceList::FindVideoDevice(const std::string& Name,
                                                                    const std::string& Id) const {
    TZkGuard lock(FLock);
    for (const TZkMVideoDevice& d : FVideoDeviceList)
        if (d.DeviceName == Name && d.DeviceId == Id) return d;
    return std::nullopt;
}

void TZkMVideoDeviceList::AddVideoDevice(const std::string& Name, const std::string& Id) {
    TZkGuard lock(FLock);
    for (const TZkMVideoDevice& d : FVideoDeviceList)
        if (d.DeviceName == Name && d.DeviceId == Id) return;
    // Appending under the same lock as the duplicate check keeps two threads from both adding the
    // same pair.
    TZkMVideoDevice& added = FVideoDeviceList.emplace_back();
    added.DeviceName = Name;
    added.DeviceId = Id;
}

void TZkMVideoDeviceList::ModifyVideoDevice(int32_t Index, const std::function<void(TZkMVideoDevice&)>& Change) {
    TZkGuard lock(FLock);
    At(Index);  // raises outside the list
    Change(FVideoDeviceList[static_cast<size_t>(Index)]);
}

TZkMVideoDeviceList& VideoDevices() {
    static TZkMVideoDeviceList list;
    return list;
}

}  // namespace orbusta
