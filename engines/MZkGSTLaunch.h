// Launch descriptions of the GStreamer pipeline worker: the settings that shape a pipeline and
// the routine that writes them as one text in GStreamer's launch syntax, always ending in an
// application sink named "mysink" that takes 24-bit BGR frames. Pure functions; any thread.
//
// Every outside value (URL pieces, user, password, proxy values, file names) is written between
// double quotes with '"' and '\' escaped, and ports are written as digits only, so that no value
// can end its quoted string or add an element. LaunchString and LaunchStringMiddle are the
// exception: they are descriptions themselves and go in as they stand. An application that
// fills them from outside input lets that input build any pipeline (a filesink writing any path,
// for instance); it must only ever put its own text there.
#pragma once

#include <cstdint>
#include <string>

#include "engines/MZkGSTTypes.h"
#include "foundation/base/MZkType.h"

namespace orbusta {

struct TZkGLaunchSettings {
    TZkGSourceDevice SourceDevice = zkgdsVideoTest;  // the scheme of SourceName may change it
    std::string SourceName;                          // URL or file name
    uint16_t SourcePort = 0;                         // used when the URL names none
    std::string UserName;
    std::string UserPassword;
    TZkGFormat VideoType = zkgfRGB;  // the source's format: selects the decoder
    int32_t FrameWidth = 0;          // requested output size (with UseVideoScale)
    int32_t FrameHeight = 0;
    int32_t UDPBufferSize = 524288;
    int32_t Latency = 100;
    bool UseVideoScale = false;
    bool UseQueue = false;
    bool AddBorders = false;
    bool Dither = false;
    double Envelope = 2.0;
    double Sharpen = 0.0;
    double Sharpness = 1.0;
    TZkGVideoScaleMethod Method = zkgvfBilinear;
    std::string LaunchString;        // replaces source and decoder; written raw
    std::string LaunchStringMiddle;  // follows the decoder; written raw
    TZkMFProxyMode ProxyMode = zkmNoProxy;
    std::string ProxyHost;
    int32_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
};

// Value between double quotes, every '"' and '\' inside preceded by a '\'.
std::string ZkGQuote(const std::string& Value);
// The decoder chain of a format for a source kind ("" when none is generated).
std::string ZkGDecoderPart(TZkGFormat Format, TZkGSourceDevice Source);
// The whole description. The scheme of SourceName ("rtsp://", "udp://", "http://") sets
// Settings.SourceDevice for this and later builds; other schemes leave it.
std::string ZkGBuildLaunchDescription(TZkGLaunchSettings& Settings);

}  // namespace orbusta
