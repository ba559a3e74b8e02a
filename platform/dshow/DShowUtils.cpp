/*
 * Turns result codes into text, computes bitmap row sizes and rewires a finished graph so that a
 * grabber and a chosen renderer take the place of the default video renderer. The rewiring first
 * takes the old chain out while remembering the pin that fed it, then makes two direct connections
 * from that pin onward.
 */
#include "platform/dshow/DShowUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orbusta::dshow {

size_t AMGetErrorText(HRESULT Hr, char* Buffer, size_t Size) {
    if (Buffer == nullptr || Size == 0) return 0;
    std::memset(Buffer, 0, Size);
    const char* text = nullptr;
    switch (Hr) {
        case S_OK: text = "No error."; break;
        case S_FALSE: text = "The operation is still in progress."; break;
        case E_FAIL: text = "Unspecified error."; break;
        case E_POINTER: text = "Invalid pointer."; break;
        case E_INVALIDARG: text = "Invalid argument."; break;
        case E_NOINTERFACE: text = "No such interface supported."; break;
        case E_UNEXPECTED: text = "Unexpected failure."; break;
        case E_DEVICE_NOT_CONNECTED: text = "The capture device is not connected."; break;
        case VFW_E_NOT_CONNECTED: text = "The operation cannot be performed because the pins are not connected."; break;
        case VFW_E_INVALIDMEDIATYPE: text = "The specified media type is invalid."; break;
        case VFW_E_NOT_STOPPED: text = "The operation cannot be performed because the filter is not stopped."; break;
        default: break;
    }
    std::string s;
    if (text != nullptr) {
        s = text;
    } else if ((static_cast<uint32_t>(Hr) & 0xFFFF0000u) == 0x80070000u) {
        // The low 16 bits are read as an errno value: 0x80070005 gives the system's text for error
        // 5.
        s = std::strerror(static_cast<int>(Hr & 0xFFFF));
    } else {
        return 0;
    }
    // One byte stays free for the zero that memset left behind. With Size 5, "No error." becomes
    // "No e" and the result is 4.
    const size_t n = std::min(s.size(), Size - 1);
    std::memcpy(Buffer, s.data(), n);
    return n;
}

HRESULT AmGetLastErrorToHResult() { return HResultFromError(errno); }

int32_t GetDIBLineSize(int32_t Bits, int32_t Width) {
    const int32_t bits = Bits == 15 ? 16 : Bits;
    // Rounds up to whole 32-bit units: 24 bits * 3 pixels = 72, (72 + 31) / 32 = 3, times 4 = 12
    // bytes.
    return (bits * Width + 31) / 32 * 4;
}

TPin* GetPin(TBaseFilter* Filter, TPinDirection Direction) {
    return Filter != nullptr ? Filter->GetPin(Direction) : nullptr;
}

namespace {

// Takes Filter out of the graph; the output pin that fed it, or null.
TPin* Unhook(TFilterGraph& Graph, TBaseFilter* Filter, TPin* Fed) {
    TPin* in = GetPin(Filter, PINDIR_INPUT);
    if (in == nullptr) return Fed;
    // Read before Disconnect, which clears the peer at both ends.
    TPin* from = in->ConnectedTo();
    in->Disconnect();
    Graph.RemoveFilter(Filter);
    return from != nullptr ? from : Fed;
}

}  // namespace

HRESULT RemoveDefault(TFilterGraph& Graph, TBaseFilter* Renderer, TBaseFilter* Grabber) {
    TBaseFilter* video = Graph.FindFilterByName("Video Renderer");
    if (video == nullptr || GetPin(video, PINDIR_INPUT) == nullptr) return S_FALSE;
    TPin* fed = Unhook(Graph, video, nullptr);
    if (TBaseFilter* csc = Graph.FindFilterByName("Color Space Converter")) {
        // The converter's own input names the pin that fed the chain.
        TPin* in = GetPin(csc, PINDIR_INPUT);
        // With a converter present, fed is the converter's own output pin, which goes away with
        // it. The pin upstream of the converter is therefore taken before the removal and replaces
        // fed.
        TPin* from = in != nullptr ? in->ConnectedTo() : nullptr;
        Unhook(Graph, csc, nullptr);
        if (from != nullptr) fed = from;
    }
    // The graph has to be stopped, or ConnectDirect refuses. The default chain is already gone
    // here, so a failure does not bring it back.
    HRESULT hr = Graph.ConnectDirect(fed, GetPin(Grabber, PINDIR_INPUT));
    if (Failed(hr)) return hr;
    hr = Graph.ConnectDirect(GetPin(Grabber, PINDIR_OUTPUT), GetPin(Renderer, PINDIR_INPUT));
    return Failed(hr) ? hr : S_OK;
}

}  // namespace orbusta::dshow
