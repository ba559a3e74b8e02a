/*
 * Builds named commands with typed parameters, writes them in a compact byte form and reads them
 * back. A parameter keeps its value as plain bytes beside a separate type: the numeric and boolean
 * getters go by the byte count, while the text getter goes by the type. Saving gathers a whole
 * command, or a block of commands, in memory before touching the target stream. Loading fills the
 * same object from such bytes and leaves the command name empty when the input ends early, so the
 * name must be checked before the parameters are used.
 */
#include "streaming/wire/MZkCmd.h"

#include <cmath>
#include <cstring>

#include "foundation/base/MZkStrFuncs.h"
#include "platform/rtl/SysUtils.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// Fields of the byte form count in one byte: longer names and more parameters cannot travel.
constexpr size_t kMaxByteField = 255;

// yyyy-mm-dd of the day part of a date-time (days since 30 December 1899).
std::string DateText(TDateTime Value) {
    // NaN, infinities and days too far out stop here, before the cast to an integer that could not
    // hold them.
    if (!std::isfinite(Value) || std::fabs(Value) > 3.0e6) return "?";
    // Days since 1970-01-01, then the civil date (proleptic Gregorian calendar).
    int64_t z = static_cast<int64_t>(std::trunc(Value)) - 25569 + 719468;
    // Rounds the 400-year era (146097 days) down for negative day numbers too, where plain
    // division would round towards zero and leave doe negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Years are counted from 1 March here, so a leap day falls at the end. Value 25569 gives z
    // 719468, era 4, doe 135080, yoe 369 and doy 306.
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February of the next civil year, which the
    // line for y adds. With doy 306, mp is 10, d is 1 and m is 1: 1970-01-01.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return buf;
}

// Reads exactly Count bytes into Out; false (with what was read consumed) on a short read.
bool ReadBytes(TStream& Stream, void* Out, int64_t Count) { return Count == 0 || Stream.Read(Out, Count) == Count; }

int64_t Left(TStream& Stream) { return Stream.Size() - Stream.Position(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkCmdParamItem

TZkCmdParamItem::TZkCmdParamItem(TCollection* Collection) : TCollectionItem(Collection) {}

void TZkCmdParamItem::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TZkCmdParamItem*>(Source);
    if (src == nullptr || src == this) return;
    FParamType = src->FParamType;
    FName = src->FName;
    SetValue(src->FValue.Memory(), src->GetValueSize());
}

// Replaces the whole value but leaves FParamType alone, so a caller sets the type separately.
// Buffer must not overlap the item's own bytes, because they are resized before the copy.
void TZkCmdParamItem::SetValue(const void* Buffer, int64_t Count) {
    FValue.SetSize(Count);
    if (Count > 0) std::memcpy(FValue.Memory(), Buffer, static_cast<size_t>(Count));
    FValue.SetPosition(0);
}

void TZkCmdParamItem::SetString(const std::string& S) { SetValue(S.data(), static_cast<int64_t>(S.size())); }

void TZkCmdParamItem::SetInteger(int64_t V) {
    uint8_t b[8];
    ZkWriteLE<int64_t>(b, V);
    SetValue(b, 8);
}

void TZkCmdParamItem::SetFloat(double V) {
    uint64_t bits = 0;
    std::memcpy(&bits, &V, 8);
    uint8_t b[8];
    ZkWriteLE<uint64_t>(b, bits);
    SetValue(b, 8);
}

void TZkCmdParamItem::SetDateTime(TDateTime V) { SetFloat(V); }

void TZkCmdParamItem::SetBoolean(bool V) {
    const uint8_t b = V ? 1 : 0;
    SetValue(&b, 1);
}

// The stored size alone picks the reading, and shorter values are sign-extended: the single byte
// 0xFF gives -1. Eight bytes are taken as an integer even if SetFloat wrote them. An empty value
// gives 0.
int64_t TZkCmdParamItem::AsInteger() const {
    const uint8_t* v = FValue.Memory();
    switch (GetValueSize()) {
        case 8: return ZkReadLE<int64_t>(v);
        case 4: return ZkReadLE<int32_t>(v);
        case 2: return ZkReadLE<int16_t>(v);
        case 1: return static_cast<int8_t>(v[0]);
        default: {
            const double f = std::nearbyint(AsFloat());  // halves to the even neighbour
            if (!(std::fabs(f) < 9.2e18)) return 0;
            return static_cast<int64_t>(f);
        }
    }
}

double TZkCmdParamItem::AsFloat() const {
    const uint8_t* v = FValue.Memory();
    switch (GetValueSize()) {
        case 8: {
            const uint64_t bits = ZkReadLE<uint64_t>(v);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        case 4: {
            const uint32_t bits = ZkReadLE<uint32_t>(v);
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        default: return 0;
    }
}

// Any size but 8 gives 0, which DateText shows as 1899-12-30.
TDateTime TZkCmdParamItem::AsDateTime() const { return GetValueSize() == 8 ? AsFloat() : 0; }

// Needs exactly one byte, so a 1 stored by SetInteger, which takes eight bytes, reads as false.
bool TZkCmdParamItem::AsBoolean() const { return GetValueSize() == 1 && FValue.Memory()[0] != 0; }

std::string TZkCmdParamItem::AsString() const {
    switch (FParamType) {
        case zkptNone: return "Unknown";
        // Keeps only the low 32 bits: 4294967297 is shown as 1.
        case zkptInteger: return IntToStr(static_cast<int32_t>(static_cast<uint32_t>(AsInteger())));
        case zkptFloat: return FloatToStr(AsFloat());
        case zkptDateTime: return DateText(AsDateTime());
        case zkptBin: return "[Binary data]";
        case zkptBoolean: return ZkBoolToStr(AsBoolean());
        default:
            return std::string(reinterpret_cast<const char*>(FValue.Memory()), static_cast<size_t>(GetValueSize()));
    }
}

int64_t TZkCmdParamItem::ReadValue(void* Buffer, int64_t Count) const {
    const int64_t n = std::max<int64_t>(0, std::min(Count, GetValueSize()));
    if (n > 0) std::memcpy(Buffer, FValue.Memory(), static_cast<size_t>(n));
    return n;
}

void TZkCmdParamItem::WriteValue(const void* Buffer, int64_t Count) { SetValue(Buffer, std::max<int64_t>(0, Count)); }

// The direction is seen from the stream's reader: the value is written out to Stream, without a
// length in front.
void TZkCmdParamItem::ReadStream(TStream& Stream) const {
    if (GetValueSize() > 0) Stream.WriteBuffer(FValue.Memory(), GetValueSize());
}

// Takes everything from Stream's current position to its end as the new value; nothing left means
// an empty value.
void TZkCmdParamItem::WriteStream(TStream& Stream) {
    const int64_t n = std::max<int64_t>(0, Left(Stream));
    FValue.SetSize(n);
    if (n > 0) Stream.ReadBuffer(FValue.Memory(), n);
    FValue.SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// TZkCmdParamCollection

TZkCmdParamCollection::TZkCmdParamCollection(TZkCmd* AOwner)
    : TCollection(ItemClass<TZkCmdParamItem>()), FOwner(AOwner) {}

TPersistent* TZkCmdParamCollection::GetOwner() const { return FOwner; }

// Items are added behind those already held, never replacing them: assigning 3 items to a
// collection of 2 leaves 5.
void TZkCmdParamCollection::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TZkCmdParamCollection*>(Source);
    if (src == nullptr) {
        TCollection::Assign(Source);
        return;
    }
    // Assigning a collection to itself appends a copy of each item it held before.
    const int count = src->Count();
    // The count is fixed before the loop, since on self-assignment each Add would otherwise move
    // the end further away.
    for (int i = 0; i < count; ++i) Add()->Assign(src->Items(i));
}

// ---------------------------------------------------------------------------------------------
// TZkCmd

TZkCmd::TZkCmd() : FParams(std::make_unique<TZkCmdParamCollection>(this)) {}

TZkCmd::~TZkCmd() = default;

void TZkCmd::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TZkCmd*>(Source);
    if (src == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    FCmd = src->FCmd;
    FSessionKey = src->FSessionKey;
    // Unlike the name and session key, which are overwritten, the parameters are appended to the
    // present ones.
    FParams->Assign(src->FParams.get());
}

void TZkCmd::SetParams(const TZkCmdParamCollection* Value) {
    if (Value != nullptr) FParams->Assign(Value);
}

// Compares names exactly, including case, and the first of several equal names wins. The result is
// the held item itself, not a copy.
TZkCmdParamItem* TZkCmd::ParamByName(const std::string& Name) const {
    for (int i = 0; i < FParams->Count(); ++i)
        if (FParams->Items(i)->Name() == Name) return FParams->Items(i);
    return nullptr;
}

std::string TZkCmd::GetAsStringSafe(const std::string& Name) const {
    const TZkCmdParamItem* p = ParamByName(Name);
    return p != nullptr ? p->AsString() : std::string();
}

// Default stands in only for an absent parameter; one that is present but empty gives 0.
int32_t TZkCmd::GetAsIntegerSafe(const std::string& Name, int32_t Default) const {
    const TZkCmdParamItem* p = ParamByName(Name);
    return p != nullptr ? static_cast<int32_t>(static_cast<uint32_t>(p->AsInteger())) : Default;
}

bool TZkCmd::GetAsBooleanSafe(const std::string& Name, bool Default) const {
    const TZkCmdParamItem* p = ParamByName(Name);
    return p != nullptr ? p->AsBoolean() : Default;
}

// Layout: name length, name, parameter count, then for each parameter its name length, name, type,
// 4-byte little-endian size and value. A two-letter command with one 8-byte parameter of a
// one-letter name takes 4 + 15 = 19 bytes. The session key is not written.
void TZkCmd::SaveToStream(TStream& Stream) const {
    if (FCmd.size() > kMaxByteField) throw EZkMediaError("Command name longer than 255 bytes: cannot be sent");
    if (static_cast<size_t>(FParams->Count()) > kMaxByteField)
        throw EZkMediaError("More than 255 command parameters: cannot be sent");
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(FCmd.size()));
    out.insert(out.end(), FCmd.begin(), FCmd.end());
    out.push_back(static_cast<uint8_t>(FParams->Count()));
    for (int i = 0; i < FParams->Count(); ++i) {
        const TZkCmdParamItem* p = FParams->Items(i);
        if (p->Name().size() > kMaxByteField)
            throw EZkMediaError("Command parameter name longer than 255 bytes: cannot be sent");
        const int64_t size = p->GetValueSize();
        // Checked before the cast to 32 bits, which would turn a size of exactly 4 GiB into 0.
        if (size > int64_t{UINT32_MAX}) throw EZkMediaError("Command parameter value of 4 GiB or more: cannot be sent");
        out.push_back(static_cast<uint8_t>(p->Name().size()));
        out.insert(out.end(), p->Name().begin(), p->Name().end());
        out.push_back(static_cast<uint8_t>(p->ParamType()));
        uint8_t len[4];
        ZkWriteLE<uint32_t>(len, static_cast<uint32_t>(size));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), p->ValueBytes(), p->ValueBytes() + size);
    }
    // Written in one go at the end, so a limit that throws above leaves Stream untouched.
    Stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

void TZkCmd::LoadFromStream(TStream& Stream) {
    // Every early end leaves the name empty, so a reused object never passes on the
    // previous command under a cut-off one.
    uint8_t l = 0;
    if (!ReadBytes(Stream, &l, 1) || Left(Stream) < l) {
        FCmd.clear();
        return;
    }
    FCmd.assign(l, '\0');
    ReadBytes(Stream, FCmd.data(), l);
    uint8_t count = 0;
    if (!ReadBytes(Stream, &count, 1)) {
        FCmd.clear();
        return;
    }
    // Cleared only once the count is read: an earlier cut keeps the old parameters, a later one
    // leaves those read so far, the last perhaps incomplete.
    FParams->Clear();
    for (int i = 0; i < count; ++i) {
        TZkCmdParamItem* p = FParams->Add();
        uint8_t nameLen = 0;
        if (!ReadBytes(Stream, &nameLen, 1) || Left(Stream) < nameLen) {
            FCmd.clear();
            return;
        }
        std::string name(nameLen, '\0');
        ReadBytes(Stream, name.data(), nameLen);
        p->SetName(name);
        uint8_t type = 0;
        if (!ReadBytes(Stream, &type, 1)) {
            FCmd.clear();
            return;
        }
        // Any byte is accepted as a type; AsString returns the raw bytes for types it has no case
        // for.
        p->SetParamType(static_cast<TZkParamType>(type));
        uint8_t len[4];
        if (Left(Stream) < 4) {
            FCmd.clear();
            return;
        }
        ReadBytes(Stream, len, 4);
        const int64_t size = ZkReadLE<uint32_t>(len);
        // The announced size is compared with what is left before the buffer is allocated, so a
        // cut-off value cannot request up to 4 GiB for nothing.
        if (Left(Stream) < size) {
            FCmd.clear();
            return;
        }
        std::vector<uint8_t> value(static_cast<size_t>(size));
        if (!ReadBytes(Stream, value.data(), size)) {
            FCmd.clear();
            return;
        }
        p->WriteValue(value.data(), size);
    }
}

// Writes one count byte, then the commands back to back; each one carries its own lengths, so no
// separators are needed. The pointers must not be null.
void SaveCmdPacket(TStream& Stream, const std::vector<const TZkCmd*>& Cmds) {
    if (Cmds.empty() || Cmds.size() > kMaxByteField) throw EZkMediaError("A command block carries 1 to 255 commands");
    TMemoryStream packet;
    const uint8_t count = static_cast<uint8_t>(Cmds.size());
    packet.WriteBuffer(&count, 1);
    for (const TZkCmd* c : Cmds) c->SaveToStream(packet);
    // Reached only when every command was saved, so one that throws puts no partial block into
    // Stream.
    Stream.WriteBuffer(packet.Memory(), packet.Size());
}

}  // namespace orbusta
