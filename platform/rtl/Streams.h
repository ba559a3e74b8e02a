// Byte streams of the runtime library: the abstract stream with position and size,
// a growable memory stream, a read-only window of another stream and a file stream. A stream is used by one thread at a
// time; whoever shares one across threads guards it with a lock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

namespace orbusta {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    // Reads up to Count bytes; returns how many were read (0 at the end).
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    // Writes Count bytes; returns how many were written.
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Moves the position; returns the new position.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t NewSize) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

    // Exact forms: raise EReadError / EWriteError when fewer bytes move.
    void ReadBuffer(void* Buffer, int64_t Count);
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copies Count bytes from Source's position; Count 0 copies all of Source from its
    // start. Returns the bytes copied.
    int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream over a growable block of memory.
class TMemoryStream : public TStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;

    uint8_t* Memory() { return FData.data(); }
    const uint8_t* Memory() const { return FData.data(); }
    void Clear();
    void LoadFromStream(TStream& Stream);
    void SaveToStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);
    // Exchanges the stream's memory with Block, no byte moving; the position goes to 0. A
    // buffer is lent to code that reads memory streams where they lie, then taken back.
    void Exchange(std::vector<uint8_t>& Block);

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

// A read-only window of Size bytes of another stream, starting at its position when the
// window is made: a reader given the window reads nothing before or past those bytes. The
// base stream must outlive the window; writing raises EWriteError.
class TStreamWindow : public TStream {
public:
    TStreamWindow(TStream& Base, int64_t Size) : FBase(Base), FStart(Base.Position()), FSize(Size) {}

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return FSize; }
    void SetSize(int64_t NewSize) override;

private:
    TStream& FBase;
    const int64_t FStart;
    const int64_t FSize;
    int64_t FPosition = 0;
};

// File open modes: one access mode, optionally or-ed with a share mode. fmCreate creates
// the file or truncates an existing one. Linux has no share modes; they are accepted.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

class TFileStream : public TStream {
public:
    // Raises EFOpenError (or EFCreateError for fmCreate) naming the file and the reason.
    TFileStream(const std::string& FileName, uint16_t Mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};

}  // namespace orbusta
