// Process-wide settings of the network clients that more than one layer reads: the parallel
// connection count of the HTTP/RTSP client and the login rounds of every stream that asks for a
// password (the suite's own stream threads, the FFmpeg media object, the GStreamer worker).
// Applications set them on the main thread before starting streams; any thread reads them.
#pragma once

#include <atomic>
#include <cstdint>

namespace orbusta {

// The time-out presets of the HTTP/RTSP client (connect, send and receive waits per preset).
enum TZkTimeOut : uint8_t { zktShort, zktMedium, zktLong, zktHuge };

// Sockets a new host may have open at once; also the size of camera detection's URL-probe
// pool. Read when a host record is made.
extern std::atomic<int32_t> glZkInetMaxConnect;
// Login rounds of the stream threads, the FFmpeg media object and the GStreamer worker.
extern std::atomic<int32_t> glLoginAttemptCount;

}  // namespace orbusta
