/*
 * Lists and opens video capture devices through one process-wide provider, which is created on
 * first request and can be replaced. BindMoniker takes a stored identity, lists the devices again
 * and opens the path only if the same name and path are still present. The lock covers just the
 * provider pointer; callers work on their own shared reference.
 */
#include "platform/dshow/CaptureDevice.h"

#include <algorithm>
#include <filesystem>

#include "platform/dshow/V4L2Device.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta::dshow {

namespace {

// The V4L2 video-capture nodes: /dev/video<N> in number order, named by their card.
class TV4L2Provider : public ICaptureDeviceProvider {
public:
    std::vector<TDeviceMoniker> Enumerate() override {
        std::vector<std::pair<int, std::string>> nodes;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
            const std::string digits = name.substr(5);
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            // Six digits at most keep std::stoi within int range; a longer number would make it
            // throw.
            if (digits.size() > 6) continue;
            nodes.emplace_back(std::stoi(digits), entry.path().string());
        }
        // Sorts by the number, not the text, so video2 comes before video10.
        std::sort(nodes.begin(), nodes.end());
        std::vector<TDeviceMoniker> out;
        for (const auto& [number, path] : nodes) {
            std::string card = TV4L2Device::CaptureCardName(path);
            // A node for which no capture card name is returned is left out of the list.
            if (!card.empty()) out.push_back({card, path});
        }
        return out;
    }
    std::unique_ptr<IZkCaptureDevice> Open(const TDeviceMoniker& Moniker) override {
        return TV4L2Device::Open(Moniker.DevicePath);
    }
};

TZkMutex gProviderLock;  // guards gProvider; nothing is called under it
std::shared_ptr<ICaptureDeviceProvider> gProvider ZK_GUARDED_BY(gProviderLock);

}  // namespace

std::shared_ptr<ICaptureDeviceProvider> CaptureDeviceProvider() {
    TZkGuard lock(gProviderLock);
    // Also runs after a null was installed, which is how the V4L2 provider comes back.
    if (!gProvider) gProvider = std::make_shared<TV4L2Provider>();
    return gProvider;
}

void SetCaptureDeviceProvider(std::shared_ptr<ICaptureDeviceProvider> Provider) {
    TZkGuard lock(gProviderLock);
    gProvider = std::move(Provider);
}

std::unique_ptr<IZkCaptureDevice> BindMoniker(const TDeviceMoniker& Moniker) {
    if (Moniker.DevicePath.empty()) return nullptr;
    // This reference keeps the provider alive through both calls even if another thread installs a
    // new one in between.
    std::shared_ptr<ICaptureDeviceProvider> provider = CaptureDeviceProvider();
    const std::vector<TDeviceMoniker> listed = provider->Enumerate();
    if (std::find(listed.begin(), listed.end(), Moniker) == listed.end()) return nullptr;
    return provider->Open(Moniker);
}

}  // namespace orbusta::dshow
