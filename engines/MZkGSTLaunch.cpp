/*
 * Builds the text of a GStreamer pipeline from a settings record: a source with its options, a
 * decoder chain, conversion to BGR, scaling, and an appsink named mysink at the end.
 * ZkGBuildLaunchDescription joins the parts in that order. The source part must be made first,
 * because it may change SourceDevice to fit the URL's scheme, and both the decoder chain and the
 * sink's sync option depend on that value.
 */
#include "engines/MZkGSTLaunch.h"

#include <charconv>
#include <cmath>

#include "foundation/net/MZkInetUtils.h"

namespace orbusta {

namespace {

// Defaults of rtspsrc itself: options equal to them are left out.
constexpr int32_t kRtspDefaultUdpBufferSize = 524288;
constexpr int32_t kRtspDefaultLatency = 2000;
// Doubles closer than this to the scaler's defaults count as the default.
constexpr double kScaleEpsilon = 1e-5;

// Ends without a blank or separator because width and height may be appended straight after it.
// The masks are 0xFF0000, 0xFF00 and 0xFF in decimal.
const char* const kCaps =
    "capsfilter caps=video/x-raw,format=BGR,depth=24,bpp=24,red_mask=16711680,green_mask=65280,blue_mask=255";

std::string Lower(std::string S) {
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return S;
}

// Shortest decimal form, with a point whatever the locale.
std::string Decimal(double V) {
    // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot
    // run out of room.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), V);
    return std::string(buf, r.ptr);
}

bool AllDigits(const std::string& S) {
    if (S.empty()) return false;
    for (char c : S)
        if (c < '0' || c > '9') return false;
    return true;
}

void Append(std::string& To, const std::string& Option) {
    if (Option.empty()) return;
    To += ' ';
    To += Option;
}

std::string SourcePart(TZkGLaunchSettings& S) {
    // Returned before any URL parsing, so a file path is passed on as it stands, only quoted.
    if (S.SourceDevice == zkgdsFile) return "filesrc location=" + ZkGQuote(S.SourceName);
    // Port 0 means none given; as empty text it keeps ":0" out of the address.
    std::string port = S.SourcePort != 0 ? std::to_string(S.SourcePort) : std::string();
    std::string user = S.UserName;
    std::string password = S.UserPassword;
    std::string scheme, host, path;
    ParseURL(S.SourceName, scheme, host, path, user, password, port);
    // ParseURL gives digits only; anything else is no port.
    if (!port.empty() && !AllDigits(port)) port.clear();
    const std::string lowerScheme = Lower(scheme);
    // The scheme wins over the configured device; with any other scheme the configured one stays.
    if (lowerScheme == "rtsp://") S.SourceDevice = zkgdsRTSP;
    else if (lowerScheme == "udp://") S.SourceDevice = zkgdsUDP;
    else if (lowerScheme == "http://") S.SourceDevice = zkgdsHTTP;
    const std::string address = scheme + host + (port.empty() ? "" : ":" + port) + path;

    std::string part;
    switch (S.SourceDevice) {
        case zkgdsRTSP:
            part = "rtspsrc location=" + ZkGQuote(address);
            if (S.UDPBufferSize != kRtspDefaultUdpBufferSize)
                Append(part, "udp-buffer-size=" + std::to_string(S.UDPBufferSize));
            if (S.Latency != kRtspDefaultLatency) Append(part, "latency=" + std::to_string(S.Latency));
            break;
        case zkgdsUDP:
            part = "udpsrc ";
            if (!port.empty() && Lower(address) == "udp://:" + port) part += "port=" + port;
            else part += "uri=" + ZkGQuote(address);
            // Plain RTP over UDP does not describe its content, so the caps name the encoding for
            // the depayloader. Each format other than JPEG is announced as H264. The early return
            // leaves out the login and proxy options.
            part += std::string(" caps=application/x-rtp,encoding-name=") +
                    (S.VideoType == zkgfJPEG ? "JPEG" : "H264,payload=96");
            return part;
        default: part = "souphttpsrc location=" + ZkGQuote(address); break;
    }
    if (!user.empty()) Append(part, "user-id=" + ZkGQuote(user));
    if (!password.empty()) Append(part, "user-pw=" + ZkGQuote(password));
    if (S.ProxyMode != zkmNoProxy && !S.ProxyHost.empty()) {
        std::string proxy = S.ProxyHost;
        if (S.ProxyPort != 0) proxy += ":" + std::to_string(S.ProxyPort);
        Append(part, "proxy=" + ZkGQuote(proxy));
        if (!S.ProxyUsername.empty()) Append(part, "proxy-id=" + ZkGQuote(S.ProxyUsername));
        if (!S.ProxyPassword.empty()) Append(part, "proxy-pw=" + ZkGQuote(S.ProxyPassword));
    }
    return part;
}

std::string VideoScalePart(const TZkGLaunchSettings& S) {
    std::string part = "videoscale ";
    if (!S.UseVideoScale) return part;
    std::string options;
    auto add = [&](const std::string& o) {
        if (!options.empty()) options += ' ';
        options += o;
    };
    if (!S.AddBorders) add("add-borders=0");
    // Dither is written only together with the 4-tap method; with another method the setting has
    // no effect.
    if (S.Dither && S.Method == zkgvf4Tap) add("dither=1");
    if (std::fabs(S.Sharpen - 0.0) >= kScaleEpsilon) add("sharpen=" + Decimal(S.Sharpen));
    // A sharpness of 1.000001 is within the tolerance and left out, while 1.5 becomes
    // sharpness=1.5.
    if (std::fabs(S.Sharpness - 1.0) >= kScaleEpsilon) add("sharpness=" + Decimal(S.Sharpness));
    // The ordinal itself goes into the text, so the order of the enumeration must match the
    // element's method numbers.
    if (S.Method != zkgvfBilinear) add("method=" + std::to_string(static_cast<int>(S.Method)));
    if (std::fabs(S.Envelope - 2.0) >= kScaleEpsilon) add("envelope=" + Decimal(S.Envelope));
    return part + options;
}

}  // namespace

// Keeps a value with blanks or exclamation marks in one piece. Quotes and backslashes get a
// backslash in front, so a"b becomes "a\"b".
std::string ZkGQuote(const std::string& Value) {
    std::string out = "\"";
    for (char c : Value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// RTP sources need a depayloader first, whereas JPEG from other sources is expected as a multipart
// stream. The AVI and MP4 chains ignore Source.
std::string ZkGDecoderPart(TZkGFormat Format, TZkGSourceDevice Source) {
    const bool rtp = Source == zkgdsRTSP || Source == zkgdsUDP;
    switch (Format) {
        case zkgfJPEG: return rtp ? "rtpjpegdepay ! jpegparse ! jpegdec" : "multipartdemux ! jpegparse ! jpegdec";
        case zkgfH264: return rtp ? "rtph264depay ! h264parse ! avdec_h264" : "h264parse ! avdec_h264";
        case zkgfAVI_H264: return "avidemux ! h264parse ! avdec_h264";
        case zkgfAVI_MPEG: return "avidemux ! avdec_mpeg4";
        case zkgfMP4_MPEG: return "qtdemux ! avdec_mpeg4";
        case zkgfMP4_H264: return "qtdemux ! h264parse ! avdec_h264";
        default: return {};
    }
}

std::string ZkGBuildLaunchDescription(TZkGLaunchSettings& S) {
    std::string d;
    if (!S.LaunchString.empty()) {
        // Replaces source and decoder only; the conversion, scaling and sink below still follow.
        // SourceDevice is not adjusted on this path.
        d = S.LaunchString;
    } else {
        d = SourcePart(S);
        d += " ! ";
        d += ZkGDecoderPart(S.VideoType, S.SourceDevice);
    }
    // Only a blank is put in between, so text that adds an element must bring its own "!" in
    // front.
    if (!S.LaunchStringMiddle.empty()) {
        if (S.LaunchStringMiddle.front() != ' ') d += ' ';
        d += S.LaunchStringMiddle;
    }
    d += " ! videoconvert ! ";
    d += VideoScalePart(S);
    d += " ! ";
    d += kCaps;
    // Caps after videoscale make it deliver this size; unless both sides are positive, no size is
    // requested.
    if (S.UseVideoScale && S.FrameWidth > 0 && S.FrameHeight > 0)
        d += ",width=" + std::to_string(S.FrameWidth) + ",height=" + std::to_string(S.FrameHeight);
    if (S.UseQueue) d += " ! queue2";
    // A file is decoded as fast as it can be read; a live source is delivered as it comes.
    d += S.SourceDevice == zkgdsFile ? " ! appsink name=mysink sync=false" : " ! appsink name=mysink";
    return d;
}

}  // namespace orbusta
