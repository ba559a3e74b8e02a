// Stream pieces of the shared vocabulary: the frame markers, CRC-32, the HTTP tunnel request,
// the records that describe a block of media data and the streaming components' event types.
// Plain values and pure functions, callable from any thread; TCustomZkSender lives on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/MZkType.h"
#include "platform/net/Sockets.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

// The socket handle that the streaming components pass around.
using TZkSocket = TSocket;

// ---------------------------------------------------------------------------------------------
// Frame markers: four bytes each, in this byte order. The first two letters name the payload;
// start markers continue with 'B', end markers with 'E', both then the byte 0x90. Only the
// framing layer gives them meaning: the same bytes inside a payload are ordinary data.

using TZkMarker = std::array<uint8_t, 4>;

inline constexpr TZkMarker MZK_BEGINIMG{0x44, 0x4D, 0x49, 0x42};  // "DMIB": image container begins
inline constexpr TZkMarker MZK_ENDIMG{0x44, 0x4D, 0x49, 0x45};    // "DMIE": image container ends
inline constexpr TZkMarker SOI_JPEG{0x4A, 0x47, 0x42, 0x90};
inline constexpr TZkMarker EOI_JPEG{0x4A, 0x47, 0x45, 0x90};
inline constexpr TZkMarker SOI_HWL{0x48, 0x57, 0x42, 0x90};
inline constexpr TZkMarker EOI_HWL{0x48, 0x57, 0x45, 0x90};
inline constexpr TZkMarker SOI_BMP{0x42, 0x4D, 0x42, 0x90};
inline constexpr TZkMarker EOI_BMP{0x42, 0x4D, 0x45, 0x90};
inline constexpr TZkMarker SOI_PNG{0x50, 0x4E, 0x42, 0x90};
inline constexpr TZkMarker EOI_PNG{0x50, 0x4E, 0x45, 0x90};
inline constexpr TZkMarker SOI_AUDIO{0x41, 0x55, 0x42, 0x90};
inline constexpr TZkMarker EOI_AUDIO{0x41, 0x55, 0x45, 0x90};

// ---------------------------------------------------------------------------------------------
// CRC-32 of IEEE 802.3 (as zlib computes it): reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement. The sender writes it into the blocks it builds.

namespace detail {
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}
}  // namespace detail

inline constexpr std::array<uint32_t, 256> Crc32Table = detail::MakeCrc32Table();

// The checksum of Length bytes at Buffer; 0 for Length 0.
uint32_t Crc32(const void* Buffer, size_t Length);

// ---------------------------------------------------------------------------------------------
// The HTTP/1.1 request that opens a tunnelled streaming connection through an HTTP port or a
// proxy: "<Method> http://<Url> HTTP/1.1", fixed headers, the body's Content-Length, a blank
// line, then Body. Url, Host and Method are written into the request head, so a control
// character in any of them (CR or LF would start a header or a second request of the caller's
// choosing) is refused with EZkMediaError and nothing is built. Body is sent as it is.
std::string CreateHeader(std::string_view Url, std::string_view Host, std::string_view Body, std::string_view Method);

// ---------------------------------------------------------------------------------------------
// Descriptions of one block of media data, passed between the threads of one process. Only the
// part for the block's data kind is meaningful; the wire form belongs to the streaming layer.

struct TZkVideoInfo {
    TZkEncodingType Encoding = zketJPEG;
};

struct TZkAudioInfo {
    int32_t SamplesPerSec = 0;
    TZkBitsPerSample BitsPerSample = zkbps8;
    int32_t Channels = 0;
};

struct TZkFileInfo {
    std::string FileName;
    TGUID FileGUID{};
    int64_t FileOffs = 0;  // offset of the block in the file
    int64_t TotalFileSize = 0;
};

struct TZkInfo {
    uint16_t MediaIndex = 0;
    TZkVideoInfo VideoInfo;
    TZkAudioInfo AudioInfo;
    TZkFileInfo FileInfo;
};

// Where a received block came from and whom it is for.
struct TZkHeaderInfo {
    TZkSessionKey SessionKey = 0;
    TZkSocket ClientSocket = INVALID_SOCKET;  // not owned: the connection it arrived on
    TGUID GUIDTo{};
    TGUID GUIDFrom{};
    TGUID GUIDGroup{};
};

// ---------------------------------------------------------------------------------------------
// Event types of the streaming components (Sender first; called only when assigned).

using TZkSessionEvent = std::function<void(TObject* Sender, TZkSessionKey SessionKey)>;
using TZkSocketEvent = std::function<void(TObject* Sender, TZkSessionKey SessionKey, TZkMediaTypes MediaTypes,
                                          TZkSessionKey RemoteSessionKey)>;
using TZkClientEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, TZkMediaType MediaType, const TGUID& AGUIDTo)>;
using TZkDataReadEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, TStream* AData, TZkSocket ASocket,
                       const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup, uint16_t AMediaIndex)>;
using TZkDataWriteEvent = std::function<void(TObject* Sender, TStream* AData, int64_t TotalSize, TZkSocket ASocket,
                                             const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TZkDataReadDebugEvent = std::function<void(TObject* Sender, int64_t TotalSize, const std::string& Text)>;
using TZkServerDataReadEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, uint16_t ADataType, TStream* AData, TZkSocket ASocket,
                       const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TZkSendDataEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, uint16_t ADataType, const TZkInfo& AInfo,
                       TZkSocket ASocket, const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TZkFileEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, const std::string& FileName, int64_t TotalFileSize,
                       TZkSocket ASocket, const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup)>;
using TZkFileReadEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, const std::string& FileName, int64_t FileOffs,
                       int64_t TotalFileSize, TStream* AData, TZkSocket ASocket, const TGUID& AGUIDFrom,
                       const TGUID& AGUIDTo, const TGUID& AGUIDGroup, uint16_t AMediaIndex)>;
using TZkLimitBufferEvent = std::function<void(TObject* Sender, const TGUID& AGUIDTo, uint16_t ADataType,
                                               int32_t ABufferSize, int32_t AMaxSize, TZkKindLimit AKindLimit)>;
// ACmdStack: the commands that were not delivered (owned by the caller).
using TZkLostCommandEvent =
    std::function<void(TObject* Sender, const std::vector<TObject*>& ACmdStack, int32_t ACodeError)>;
using TZkEncodeVideoEvent = std::function<void(TObject* Sender, TMemoryStream* AStream, int32_t& ADataSize,
                                               uint16_t AVideoIndex, uint8_t ImageType)>;
using TZkDecodeVideoEvent = std::function<void(TObject* Sender, TMemoryStream* AStream, uint8_t& ImageType)>;
using TZkDecodeAudioEvent =
    std::function<void(TObject* Sender, TMemoryStream* AStream, int32_t& ADataSize, uint16_t AAudioIndex,
                       int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec,
                       TZkBitsPerSample& ABitsPerSample, int32_t& AChannels, bool& DoDefault)>;

// ---------------------------------------------------------------------------------------------
// Base of the sender component: it only carries the debug-data event, which the traffic meter
// installs through the virtual setter so that it hears about every block the sender sends.

class TCustomZkSender : public TComponent {
public:
    explicit TCustomZkSender(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    virtual void SetDebugDataSend(const TZkDataReadDebugEvent& Event);
    const TZkDataReadDebugEvent& DebugDataSend() const { return F_DebugDataSend; }

protected:
    TZkDataReadDebugEvent F_DebugDataSend;
};

// The file stream a sender sends from: the class library's file stream as it is.
class TMZkFileStream : public TFileStream {
public:
    using TFileStream::TFileStream;
};

}  // namespace orbusta
