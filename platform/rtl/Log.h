// The library's one diagnostics channel: components report what failed, what they dropped and
// why, by category and level, to a sink the application (or a test) installs. Off until a sink
// is installed. Any thread may report; the sink is called on the reporting thread, possibly on
// several threads at once, and must not block for long. Texts never carry passwords or other
// credentials.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace orbusta {

// Most severe first; a sink installed for a level gets that level and the ones above it.
enum TZkLogLevel : uint8_t {
    zkllError,    // something failed and was given up (a thread ended, a handler raised)
    zkllWarning,  // something was dropped or skipped, the work goes on
    zkllInfo,     // a state change worth knowing
    zkllDebug     // routine drops on busy paths, step by step detail
};

// Categories: the reporting part, one name each, so that a sink can filter on them and every
// report of a part carries the same name.
inline constexpr std::string_view zklcThread = "thread";        // a thread ended by an exception
inline constexpr std::string_view zklcMessages = "messages";    // a message handler that raised
inline constexpr std::string_view zklcCamera = "camera";        // the camera, its sources and pipeline
inline constexpr std::string_view zklcSender = "sender";        // the streaming sender and its threads
inline constexpr std::string_view zklcReceiver = "receiver";    // the streaming receiver and its threads
inline constexpr std::string_view zklcFFmpeg = "ffmpeg";        // FFmpeg's own messages
inline constexpr std::string_view zklcJpeg = "jpeg";            // libjpeg's messages and stream errors
inline constexpr std::string_view zklcInet = "inet";            // the HTTP/RTSP client: requests refused as unsafe
inline constexpr std::string_view zklcGStreamer = "gstreamer";  // the GStreamer loader and pipeline worker
inline constexpr std::string_view zklcAudio = "audio";          // audio playback, outputs and sources
inline constexpr std::string_view zklcIPCam = "ipcam";  // IP-camera control: commands, settings reads and writes

// Category is one of the zklc names above.
using TZkLogSink = std::function<void(TZkLogLevel Level, const std::string& Category, const std::string& Text)>;

// Installs Sink for MaxLevel and the levels above it; an empty sink turns the channel off. A
// report that is being delivered while the sink changes still goes to the old one.
void ZkSetLogSink(TZkLogSink Sink, TZkLogLevel MaxLevel = zkllWarning);

// Whether a report of Level would reach a sink: a check before building an expensive text.
bool ZkLogWanted(TZkLogLevel Level);

// Hands one report to the sink, if one wants the level. Never raises: a sink that raises loses
// that report only.
void ZkLog(TZkLogLevel Level, std::string_view Category, std::string_view Text) noexcept;

// The message of an exception: what() of a standard exception, else "unknown exception".
std::string ZkExceptionText(const std::exception_ptr& Error);

// For a catch block: reports Context, ": " and the text of the exception being handled.
void ZkLogCurrentException(TZkLogLevel Level, std::string_view Category, std::string_view Context) noexcept;

}  // namespace orbusta
