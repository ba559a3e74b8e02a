#include "ipcam/inet/MZkMJPEGPartReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// Where Needle starts in Haystack[0 .. Size), or -1.
int64_t FindBytes(const uint8_t* Haystack, int64_t Size, const std::string& Needle) {
    if (Needle.empty() || Size < static_cast<int64_t>(Needle.size())) return -1;
    const std::string_view hay(reinterpret_cast<const char*>(Haystack), static_cast<size_t>(Size));
    const size_t at = hay.find(Needle);
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

// The Content-Length of a part header block, -1 when it names none (or not a number).
int64_t PartContentLength(const std::string& Header) {
    const std::string low = LowerCase(Header);
    size_t at = low.find("content-length:");
    if (at == std::string::npos) return -1;
    at += 15;
    while (at < low.size() && (low[at] == ' ' || low[at] == '\t')) ++at;
    int64_t value = 0;
    size_t digits = 0;
    for (; at < low.size() && std::isdigit(static_cast<unsigned char>(low[at])) != 0 && digits < 18; ++at, ++digits)
        value = value * 10 + (low[at] - '0');
    return digits == 0 ? -1 : value;
}

}  // namespace

TZkMJPEGPartReader::TZkMJPEGPartReader(int64_t MaxPartBytes) : FMaxPartBytes(MaxPartBytes) {}

std::string TZkMJPEGPartReader::BoundaryOf(const std::string& ContentType) {
    const std::string low = LowerCase(ContentType);
    const size_t at = low.find("boundary=");
    if (at == std::string::npos) return {};
    std::string value = ContentType.substr(at + 9);
    const size_t end = value.find(';');
    if (end != std::string::npos) value.resize(end);
    value = Trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

void TZkMJPEGPartReader::SetBoundary(const std::string& Boundary) {
    // Cameras disagree on whether the declared boundary carries the leading dashes of the
    // delimiter line; the text after them is what every delimiter contains.
    size_t dashes = 0;
    while (dashes < Boundary.size() && Boundary[dashes] == '-') ++dashes;
    FBoundary = Boundary.substr(dashes);
    Reset();
}

void TZkMJPEGPartReader::Reset() {
    FState = sSeekBoundary;
    FCarry.clear();
    FHeader.clear();
    FRemaining = 0;
    FPartBytes = 0;
    FPartTooLarge = false;
    std::string().swap(FPart);
}

void TZkMJPEGPartReader::Feed(const uint8_t* Data, int64_t Size, const TSink& Sink) {
    if (Data == nullptr || Size <= 0) return;
    if (FBoundary.empty()) {
        Sink(Data, Size);
        return;
    }
    // Every state uses at least one byte or ends the feed, so this ends after Size rounds.
    const int64_t rounds = Size + 8;
    for (int64_t round = 0; Size > 0 && round < rounds; ++round) {
        int64_t used = 0;
        switch (FState) {
            case sSeekBoundary: used = SeekBoundary(Data, Size); break;
            case sBoundaryLine: used = BoundaryLine(Data, Size); break;
            case sHeaders: used = Headers(Data, Size); break;
            case sBody: used = Body(Data, Size, Sink); break;
            case sSkipBody: used = SkipBody(Data, Size); break;
            case sBodyScan: used = BodyScan(Data, Size, Sink); break;
        }
        Data += used;
        Size -= used;
    }
}

int64_t TZkMJPEGPartReader::SeekBoundary(const uint8_t* Data, int64_t Size) {
    const int64_t blen = static_cast<int64_t>(FBoundary.size());
    // A boundary that began in the previous feed.
    if (!FCarry.empty()) {
        std::string probe = FCarry;
        probe.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(std::min(Size, blen)));
        const size_t at = probe.find(FBoundary);
        const int64_t carried = static_cast<int64_t>(FCarry.size());
        FCarry.clear();
        if (at != std::string::npos && static_cast<int64_t>(at) < carried) {
            FJunkBytes += static_cast<int64_t>(at);
            FState = sBoundaryLine;
            return static_cast<int64_t>(at) + blen - carried;
        }
        if (Size < blen) {
            // Too short to hold a boundary itself: the tail of both may still begin one.
            const size_t keep = std::min(probe.size(), static_cast<size_t>(blen - 1));
            FJunkBytes += static_cast<int64_t>(probe.size() - keep);
            FCarry = probe.substr(probe.size() - keep);
            return Size;
        }
        FJunkBytes += carried;
    }
    const int64_t at = FindBytes(Data, Size, FBoundary);
    if (at >= 0) {
        FJunkBytes += at;
        FState = sBoundaryLine;
        return at + blen;
    }
    // Junk: dropped, except what may be the start of a boundary.
    const int64_t keep = std::min(Size, blen - 1);
    FJunkBytes += Size - keep;
    FCarry.assign(reinterpret_cast<const char*>(Data + Size - keep), static_cast<size_t>(keep));
    return Size;
}

int64_t TZkMJPEGPartReader::BoundaryLine(const uint8_t* Data, int64_t Size) {
    // The rest of the delimiter line ("--" of the last delimiter, blanks) up to its line end.
    const void* nl = std::memchr(Data, '\n', static_cast<size_t>(Size));
    if (nl == nullptr) return Size;
    FHeader.clear();
    FState = sHeaders;
    return static_cast<const uint8_t*>(nl) - Data + 1;
}

int64_t TZkMJPEGPartReader::Headers(const uint8_t* Data, int64_t Size) {
    for (int64_t i = 0; i < Size; ++i) {
        const char c = static_cast<char>(Data[i]);
        FHeader.push_back(c);
        const size_t n = FHeader.size();
        const bool ended = (n >= 2 && FHeader.compare(n - 2, 2, "\n\n") == 0) ||
                           (n >= 4 && FHeader.compare(n - 4, 4, "\r\n\r\n") == 0);
        // A header block that is only a line end (an empty header) ends too.
        const bool onlyLineEnd = FHeader == "\n" || FHeader == "\r\n";
        if (ended || onlyLineEnd) {
            BeginBody();
            return i + 1;
        }
        if (static_cast<int64_t>(n) > kMaxPartHeaderBytes) {
            // Not a part header: junk up to the next boundary.
            FJunkBytes += static_cast<int64_t>(n);
            FHeader.clear();
            FState = sSeekBoundary;
            return i + 1;
        }
    }
    return Size;
}

void TZkMJPEGPartReader::BeginBody() {
    const int64_t length = PartContentLength(FHeader);
    FHeader.clear();
    FPartBytes = 0;
    FPartTooLarge = false;
    FCarry.clear();
    if (length < 0) {
        FState = sBodyScan;
    } else if (length > FMaxPartBytes) {
        ++FPartsDropped;
        FRemaining = length;
        FState = sSkipBody;
    } else if (length == 0) {
        FState = sSeekBoundary;
    } else {
        FRemaining = length;
        FState = sBody;
    }
}

int64_t TZkMJPEGPartReader::Body(const uint8_t* Data, int64_t Size, const TSink& Sink) {
    const int64_t take = std::min(Size, FRemaining);
    Sink(Data, take);
    FRemaining -= take;
    if (FRemaining == 0) {
        ++FPartsDelivered;
        FState = sSeekBoundary;
    }
    return take;
}

int64_t TZkMJPEGPartReader::SkipBody(const uint8_t* /*Data*/, int64_t Size) {
    const int64_t take = std::min(Size, FRemaining);
    FRemaining -= take;
    if (FRemaining == 0) FState = sSeekBoundary;
    return take;
}

int64_t TZkMJPEGPartReader::BodyScan(const uint8_t* Data, int64_t Size, const TSink& Sink) {
    const int64_t blen = static_cast<int64_t>(FBoundary.size());
    // Bytes of the part are held until its end is found: only then is it known to fit.
    auto emit = [&](const uint8_t* Bytes, int64_t Count) {
        if (Count <= 0 || FPartTooLarge) return;
        if (FPartBytes + Count > FMaxPartBytes) {
            // No end within the limit: the whole part is dropped, what was held with it.
            FPartTooLarge = true;
            ++FPartsDropped;
            std::string().swap(FPart);
            return;
        }
        FPartBytes += Count;
        FPart.append(reinterpret_cast<const char*>(Bytes), static_cast<size_t>(Count));
    };
    auto endPart = [&] {
        if (!FPartTooLarge) {
            if (!FPart.empty())
                Sink(reinterpret_cast<const uint8_t*>(FPart.data()), static_cast<int64_t>(FPart.size()));
            ++FPartsDelivered;
        }
        FPart.clear();
        FState = sBoundaryLine;
    };
    if (!FCarry.empty()) {
        std::string probe = FCarry;
        probe.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(std::min(Size, blen)));
        const size_t at = probe.find(FBoundary);
        const std::string carried = std::move(FCarry);
        FCarry.clear();
        if (at != std::string::npos && at < carried.size()) {
            emit(reinterpret_cast<const uint8_t*>(carried.data()), static_cast<int64_t>(at));
            endPart();
            return static_cast<int64_t>(at) + blen - static_cast<int64_t>(carried.size());
        }
        if (Size < blen) {
            const size_t keep = std::min(probe.size(), static_cast<size_t>(blen - 1));
            emit(reinterpret_cast<const uint8_t*>(probe.data()), static_cast<int64_t>(probe.size() - keep));
            FCarry = probe.substr(probe.size() - keep);
            return Size;
        }
        emit(reinterpret_cast<const uint8_t*>(carried.data()), static_cast<int64_t>(carried.size()));
    }
    const int64_t at = FindBytes(Data, Size, FBoundary);
    if (at >= 0) {
        if (FPart.empty() && !FPartTooLarge && FPartBytes + at <= FMaxPartBytes) {
            // The whole part lies in this feed: handed on as a span of the caller's buffer.
            if (at > 0) Sink(Data, at);
            ++FPartsDelivered;
            FState = sBoundaryLine;
            return at + blen;
        }
        emit(Data, at);
        endPart();
        return at + blen;
    }
    const int64_t keep = std::min(Size, blen - 1);
    emit(Data, Size - keep);
    FCarry.assign(reinterpret_cast<const char*>(Data + Size - keep), static_cast<size_t>(keep));
    return Size;
}

}  // namespace orbusta
