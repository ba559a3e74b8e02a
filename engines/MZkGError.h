// The error codes of the GStreamer pipeline worker (4097..4145) with their texts, and the routine
// that reports one through the worker's events. Pure table; ShowError runs on the caller's
// (the worker's) thread.
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

class TZkMGstreamer;

inline constexpr int32_t ZKGE_ERROR_FIRST = 4097;
inline constexpr int32_t ZKGE_ERROR_LAST = 4145;
// The code of a pipeline that could not be made (an element that GStreamer could not create).
inline constexpr int32_t ZKGE_ERROR_MSG_CREATE_ELEMENT = 4103;

// The text of a code in 4097..4145; "" for any other code.
std::string GetErrorMessage(int32_t Code);
// With a worker: its OnError(Sender, Code, text), then its OnLog(Sender, text), each when
// assigned. Nothing with a null Sender.
void ShowError(TZkMGstreamer* Sender, int32_t Code);

}  // namespace orbusta
