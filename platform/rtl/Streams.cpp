/*
 * Moves bytes between memory, files and bounded parts of other streams through one Read/Write/Seek
 * interface. Those three may move less than asked and report it by their result; ReadBuffer and
 * WriteBuffer turn a short count into an exception, and copying, loading and saving are built on
 * them. Memory streams and windows keep their own position, while a file stream relies on the
 * offset of its descriptor, which it owns and closes.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orbusta {

// Measured by seeking to the end and back, so it needs a seekable stream; the position is restored
// before returning.
int64_t TStream::Size() {
    int64_t pos = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    // A count of zero or less does nothing. After a short read the bytes that did arrive are
    // already consumed.
    if (Count > 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    constexpr int64_t kChunk = 1 << 20;
    // At most 1 MiB is held at a time: 2.5 MiB is copied as 1, 1 and 0.5 MiB. If a chunk fails,
    // the exception leaves the earlier chunks written.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kChunk)));
    int64_t copied = 0;
    while (copied < Count) {
        int64_t n = std::min(Count - copied, kChunk);
        Source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        copied += n;
    }
    return copied;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    // Seek may have put the position past the end, which reads as end of data.
    if (Count <= 0 || FPosition >= Size()) return 0;
    int64_t n = std::min(Count, Size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // A gap left by seeking past the end is filled with zeros: with size 4 and position 6, writing
    // 2 bytes gives size 8 and zeros at 4 and 5.
    if (FPosition + Count > Size()) FData.resize(static_cast<size_t>(FPosition + Count));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    // Only the lower side is limited; the block grows at the next write, not here.
    FPosition = std::max<int64_t>(0, base + Offset);
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    FData.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
    if (FPosition > Size()) FPosition = Size();
}

void TMemoryStream::Exchange(std::vector<uint8_t>& Block) {
    FData.swap(Block);
    FPosition = 0;
}

int64_t TStreamWindow::Read(void* Buffer, int64_t Count) {
    const int64_t rest = FSize - FPosition;
    if (Count <= 0 || rest <= 0) return 0;
    // The base is repositioned on each read, so other users may move it between reads; they find
    // it moved in turn.
    FBase.SetPosition(FStart + FPosition);
    const int64_t got = FBase.Read(Buffer, std::min(Count, rest));
    if (got > 0) FPosition += got;
    return got;
}

int64_t TStreamWindow::Write(const void*, int64_t) { throw EWriteError("The stream window is read-only"); }

int64_t TStreamWindow::Seek(int64_t Offset, TSeekOrigin Origin) {
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
    // Unlike a memory stream, a window also stops at its end, since it cannot grow.
    FPosition = std::clamp<int64_t>(base + Offset, 0, FSize);
    return FPosition;
}

void TStreamWindow::SetSize(int64_t) { throw EWriteError("The stream window is read-only"); }

void TMemoryStream::Clear() {
    // clear() alone keeps the capacity; shrink_to_fit asks for the memory to be released too.
    FData.clear();
    FData.shrink_to_fit();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
    Stream.SetPosition(0);
    int64_t n = Stream.Size();
    // The block must have its full size before ReadBuffer fills it directly. The source is taken
    // from its start, whatever its position was.
    SetSize(n);
    FPosition = 0;
    Stream.ReadBuffer(FData.data(), n);
}

void TMemoryStream::SaveToStream(TStream& Stream) { Stream.WriteBuffer(FData.data(), Size()); }

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
    TFileStream f(FileName, fmCreate);
    SaveToStream(f);
}

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
    int flags = O_CLOEXEC;
    // Compared as a whole before the mask below, because the two low bits of 0xFF00 are 0 and
    // would select read-only.
    if (Mode == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 0x3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    FHandle = ::open(FileName.c_str(), flags, 0644);
    if (FHandle < 0) {
        // The reason is taken first, as building the message could change errno.
        std::string reason = std::strerror(errno);
        if (Mode == fmCreate) throw EFCreateError("Cannot create file \"" + FileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + FileName + "\". " + reason);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    int64_t total = 0;
    auto* p = static_cast<uint8_t*>(Buffer);
    while (total < Count) {
        ssize_t n = ::read(FHandle, p + total, static_cast<size_t>(Count - total));
        // A signal only repeats the call. An error or the end stops the loop, and the caller gets
        // the count so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    int64_t total = 0;
    auto* p = static_cast<const uint8_t*>(Buffer);
    while (total < Count) {
        ssize_t n = ::write(FHandle, p + total, static_cast<size_t>(Count - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t NewSize) {
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EWriteError("Cannot set size of \"" + FFileName + "\": " + std::strerror(errno));
    // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back to
    // it.
    if (Position() > NewSize) Seek(NewSize, soBeginning);
}

}  // namespace orbusta
