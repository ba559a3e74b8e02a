/*
 * Computes the block checksum, builds the tunnel request as one string and stores the sender's
 * debug event. CreateHeader passes its head texts through CheckHeadText before it appends
 * anything.
 */
#include "foundation/net/MZkTypeNet.h"

#include "platform/net/NameLookup.h"

namespace orbusta {

uint32_t Crc32(const void* Buffer, size_t Length) {
    // A null buffer gives 0 whatever Length says.
    if (Length == 0 || Buffer == nullptr) return 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the running value, mixed with the next input byte, picks the table entry.
    // The text "123456789" ends as 0xCBF43926.
    for (size_t i = 0; i < Length; ++i) crc = Crc32Table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

namespace {

// Refuses a text that would end up inside the request head with a control character in it.
void CheckHeadText(std::string_view Text, const char* What) {
    for (char ch : Text) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // be refused as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) throw EZkMediaError(std::string("Invalid character in the HTTP request ") + What);
    }
}

}  // namespace

std::string CreateHeader(std::string_view Url, std::string_view Host, std::string_view Body, std::string_view Method) {
    CheckHeadText(Method, "method");
    CheckHeadText(Url, "target");
    CheckHeadText(Host, "host");

    static constexpr std::string_view kCrLf = "\r\n";
    std::string head;
    head.reserve(320 + Url.size() + Host.size() + Body.size());
    head.append(Method).append(" http://").append(Url).append(" HTTP/1.1").append(kCrLf);
    head.append("Host: ").append(Host).append(kCrLf);
    head.append("User-Agent: Orbusta").append(kCrLf);
    head.append("Referer: ").append(GetLocalHostAddress()).append(kCrLf);
    head.append("Accept: */*;q=0.1").append(kCrLf);
    head.append("Accept-Language: en-US,en;q=0.9").append(kCrLf);
    head.append("Accept-Charset: windows-1252,utf-8;q=0.7,*;q=0.7").append(kCrLf);
    head.append("Connection: Keep-Alive").append(kCrLf);
    // Counts bytes, not characters, and has to match the body appended below.
    head.append("Content-Length: ").append(std::to_string(Body.size())).append(kCrLf);
    // The second line break is the blank line that ends the head.
    head.append("Content-Type: application/x-www-form-urlencoded").append(kCrLf).append(kCrLf);
    head.append(Body);
    return head;
}

// Replaces the previous handler; an empty function removes it.
void TCustomZkSender::SetDebugDataSend(const TZkDataReadDebugEvent& Event) { F_DebugDataSend = Event; }

}  // namespace orbusta
