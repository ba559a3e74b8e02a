// Small routines of the capture layer: error texts of its results, the last system error as a
// result, row sizes of device-independent bitmaps, the first pin of a direction and the swap of
// a default video renderer chain for a grabber and another renderer. Any thread for the pure
// ones; the graph routines on the graph's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dshow/FilterGraph.h"

namespace orbusta::dshow {

// The text of a result into Buffer (Size characters with the terminating zero; the buffer is
// cleared first, so it always holds a terminated text). Returns the characters written.
size_t AMGetErrorText(HRESULT Hr, char* Buffer, size_t Size);
// The calling thread's last system error (errno) as a result: E_FAIL for 0, a value that is not
// positive as it is, else the Win32-facility result of its low 16 bits.
HRESULT AmGetLastErrorToHResult();
// Bytes per row of a device-independent bitmap: ((bits, 15 counted as 16) * width + 31) div 32 * 4.
int32_t GetDIBLineSize(int32_t Bits, int32_t Width);
// The first pin of Filter with that direction, or null.
TPin* GetPin(TBaseFilter* Filter, TPinDirection Direction);
// Replaces the chain "Video Renderer" (and a "Color Space Converter" before it) in Graph by
// Grabber and Renderer: the pin that fed the chain is connected to Grabber's input, Grabber's
// output to Renderer's input. S_FALSE (nothing changed) without a "Video Renderer"; otherwise the
// first failing connection's result, or S_OK.
HRESULT RemoveDefault(TFilterGraph& Graph, TBaseFilter* Renderer, TBaseFilter* Grabber);

}  // namespace orbusta::dshow
