// The named command with typed parameters that senders, receivers and the media server
// exchange, its byte form and the envelope under which a sender queues it. A command owns
// its parameters, an envelope owns its command; one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

class TZkCmd;

// One parameter: a name, a type tag and the value bytes. The setters store the value only;
// the caller sets ParamType.
class TZkCmdParamItem : public TCollectionItem {
public:
    explicit TZkCmdParamItem(TCollection* Collection);

    // Copies ParamType, Name and the value bytes of another parameter; any other source is
    // ignored.
    void Assign(const TPersistent* Source) override;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    TZkParamType ParamType() const { return FParamType; }
    void SetParamType(TZkParamType Value) { FParamType = Value; }

    int64_t GetValueSize() const { return FValue.Size(); }
    const uint8_t* ValueBytes() const { return FValue.Memory(); }

    // Each replaces the value: the string's bytes, 8 bytes signed, 8 bytes IEEE double, 8
    // bytes IEEE double, 1 byte (1 true, 0 false).
    void SetString(const std::string& S);
    void SetInteger(int64_t V);
    void SetFloat(double V);
    void SetDateTime(TDateTime V);
    void SetBoolean(bool V);

    // Readers of the value from its start. AsInteger: 8, 4, 2 or 1 bytes sign-extended, other
    // lengths the rounded AsFloat. AsFloat: 8 bytes double or 4 bytes single, else 0.
    // AsDateTime: 8 bytes, else 0. AsBoolean: 1 byte, non-zero true; else false.
    int64_t AsInteger() const;
    double AsFloat() const;
    TDateTime AsDateTime() const;
    bool AsBoolean() const;
    // The value as text by ParamType: "Unknown" for none; an integer's low 32 bits as a
    // signed number; a float in the shortest form with '.'; a date-time's date as
    // yyyy-mm-dd; "[Binary data]"; "True"/"False"; strings (and unknown tags) as their bytes.
    std::string AsString() const;

    // Copies the smaller of Count and the value's length into Buffer; returns the count.
    int64_t ReadValue(void* Buffer, int64_t Count) const;
    // The value becomes those Count bytes.
    void WriteValue(const void* Buffer, int64_t Count);
    // Writes the whole value to Stream at its position.
    void ReadStream(TStream& Stream) const;
    // The value becomes the bytes of Stream from its position to its end.
    void WriteStream(TStream& Stream);

private:
    void SetValue(const void* Buffer, int64_t Count);

    std::string FName;
    mutable TMemoryStream FValue;
    TZkParamType FParamType = zkptNone;
};

// The parameters of one command, in order; owned by the command.
class TZkCmdParamCollection : public TCollection {
public:
    explicit TZkCmdParamCollection(TZkCmd* AOwner = nullptr);

    TPersistent* GetOwner() const override;
    TZkCmd* Owner() const { return FOwner; }

    TZkCmdParamItem* Add() { return static_cast<TZkCmdParamItem*>(TCollection::Add()); }
    TZkCmdParamItem* Items(int Index) const { return static_cast<TZkCmdParamItem*>(TCollection::Items(Index)); }
    // Assigns Value into the existing item at Index.
    void SetItem(int Index, const TZkCmdParamItem* Value) { Items(Index)->Assign(Value); }

    // Appends a copy of every item of another parameter collection, in order, keeping the
    // items already here. Any other source raises the assignment error.
    void Assign(const TPersistent* Source) override;

private:
    TZkCmd* FOwner;  // not owned
};

// A command: its name, the session key of the side that rebuilt it, its parameters and the
// media index it belongs to. Only the name and the parameters travel.
class TZkCmd : public TPersistent {
public:
    TZkCmd();
    ~TZkCmd() override;

    // From another command: copies Cmd and SessionKey and appends copies of its parameters.
    void Assign(const TPersistent* Source) override;

    const std::string& Cmd() const { return FCmd; }
    void SetCmd(const std::string& Value) { FCmd = Value; }
    TZkSessionKey SessionKey() const { return FSessionKey; }
    void SetSessionKey(TZkSessionKey Value) { FSessionKey = Value; }
    TZkCmdParamCollection* Params() const { return FParams.get(); }
    // Appends copies of Value's items (nothing when Value is null).
    void SetParams(const TZkCmdParamCollection* Value);

    int GetParamCount() const { return FParams->Count(); }
    // The first parameter whose name equals Name byte for byte, or null.
    TZkCmdParamItem* ParamByName(const std::string& Name) const;
    std::string GetAsStringSafe(const std::string& Name) const;
    int32_t GetAsIntegerSafe(const std::string& Name, int32_t Default) const;
    bool GetAsBooleanSafe(const std::string& Name, bool Default) const;

    // Writes the byte form at the stream's position: name length, name, parameter count,
    // then per parameter its name length, name, type, 32-bit value size and value. Names
    // longer than 255 bytes, more than 255 parameters or a value of 4 GiB or more cannot be
    // carried: EZkMediaError is raised and nothing is written.
    void SaveToStream(TStream& Stream) const;
    // Reads the byte form at the stream's position, never past its end. Input that ends
    // early leaves Cmd empty, with the parameters read so far (the last possibly
    // incomplete). SessionKey and MediaIndex are left as they are.
    void LoadFromStream(TStream& Stream);

    uint16_t MediaIndex = 0;

private:
    std::string FCmd;
    TZkSessionKey FSessionKey = 0;
    std::unique_ptr<TZkCmdParamCollection> FParams;
};

// The payload of a command block: one byte with the number of commands, then each command's
// byte form. Raises EZkMediaError (writing nothing) for no commands or more than 255.
void SaveCmdPacket(TStream& Stream, const std::vector<const TZkCmd*>& Cmds);

// A command queued by the sender under its running number and addressing.
class TZkCmdInfo : public TPersistent {
public:
    int32_t Index = 0;
    std::unique_ptr<TZkCmd> Cmd;  // owned
    TGUID GUIDFrom{};
    TGUID GUIDTo{};
    TGUID GUIDGroup{};
};

}  // namespace orbusta
