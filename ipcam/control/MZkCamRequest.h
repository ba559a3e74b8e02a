// One HTTP GET to an IP camera through the suite's own client, as the camera's command channel
// sends it: the camera's credentials (with one credential retry whose status is read), agent,
// proxy and time-out preset; the outcome alone, the body up to a limit, or the first bytes tested
// for JPEG data. Runs on the calling thread; each call opens and closes its own client handles and
// keeps nothing. Abort signals and the caller's flag cut it short from other threads.
#pragma once

#include "camera/MZkCamControl.h"

namespace orbusta {

// Body reads go in blocks of this size.
inline constexpr uint32_t kZkCamReadBlock = 10240;
// The probe reads into one block of at most this size until the bytes decide (JPEG data or a
// 404 page), the body ends or kZkCamProbeDecideBytes came, in at most kZkCamProbeReads reads.
inline constexpr uint32_t kZkCamProbeBlock = 1048576;
inline constexpr int kZkCamProbeReads = 64;
inline constexpr uint32_t kZkCamProbeDecideBytes = 4096;
// A probe answered 504 pauses this long before it answers.
inline constexpr uint32_t kZkCamProbeGatewayPauseMs = 1000;

// Runs Request; Response tells what happened (Error names the step and the host, never a
// credential). A 4xx or 5xx final status is a failure (the body is still kept for rkBody).
void ZkCamRequest(const TZkCamRequest& Request, TZkCamResponse& Response);

}  // namespace orbusta
