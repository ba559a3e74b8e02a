// Known IP-camera models and their stream URL templates: the camera-maker vocabulary, two
// constant tables (HTTP MJPEG streams; RTSP and other streams that need FFmpeg or GStreamer)
// and PrepareURL, which fills a template's placeholders from a camera's settings. Constant
// data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Sets.h"

namespace orbusta {

class TZkCamera;

// One table row.
struct TZkCamFormat {
    TZkCameraTypes Device;    // the makers the row applies to
    const char* Model;        // model names joined by ", "
    const char* VideoFormat;  // the player the row was collected for ("MJPEG", "FFMPEG", "VLC")
    const char* URL;          // the URL template
};

inline constexpr int32_t kCamAnyMJPEGCount = 68;
inline constexpr int32_t kCamAnyH264Count = 75;
extern const TZkCamFormat CamAnyMJPEG[kCamAnyMJPEGCount];
extern const TZkCamFormat CamAnyH264[kCamAnyH264Count];

// The table a reader uses for a camera's video format (MJPEG: the MJPEG table, every other
// format the other one) and its row count.
const TZkCamFormat* ZkCamFormatTable(TZkVideoFormat Format, int32_t& Count);
// A row applies to a set of makers when its Device shares a member with the set.
inline bool ZkCamFormatApplies(const TZkCamFormat& Row, TZkCameraTypes Types) { return !(Row.Device & Types).Empty(); }

// What a template expansion reads of a camera.
struct TZkCamURLSettings {
    std::string CameraHost;
    uint16_t CameraPort = 0;
    uint16_t RTSPPort = 0;
    int32_t CameraChannel = 1;
    TZkVideoResolution VideoResolution = zkDefault;
    int32_t FramePerSecInt = 25;  // at least 1
    std::string UserName;
    std::string UserPassword;
};

// Expands one template: "IPADDRESS" (host, ":" and the RTSP port when the template names
// "rtsp://", else the camera port; no ":" for port 0), "[WIDTH]"/"[HEIGHT]" (removed with their
// query part for the default resolution), "[CHANNEL]", "[FPS]", "[USERNAME]", "[PASSWORD]", in
// that order, each matched without regard to case. The user name and password go in
// percent-encoded as one URL component each (URLEncodeValue: only letters, digits and "-._~"
// stay), so that in a query, a path or the user information they remain one value and cannot
// add parameters or move the host; being encoded, they never hold a placeholder either. The
// template's own text, "%C3%97" included, is kept as it is. Never fails; "" gives "".
std::string PrepareURL(const TZkCamURLSettings& Camera, const std::string& Template);
// The same URL for notices and logs: the password is "***" wherever the template puts it, and
// the user information of the authority is masked (MaskURLCredentials).
std::string PrepareShownURL(const TZkCamURLSettings& Camera, const std::string& Template);
// The same for a camera component: host and port come from the host part of its URL, the
// RTSP port is the URL's port for an RTSP URL (else 554), the channel 1; credentials, frame
// rate and resolution are the camera's.
std::string PrepareURL(TZkCamera& Camera, const std::string& Template);
TZkCamURLSettings ZkCamURLSettingsOf(TZkCamera& Camera);

}  // namespace orbusta
