// Commands: the byte form against a known sample and an independent Python reader, the
// value readers and texts, cut-off input that never yields a stale name, names too long to
// travel refused, and the appending Assign.
#include "streaming/wire/MZkCmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/CommandOutput.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole stream from its start, wherever its position stands, so a test can compare
// bytes right after writing without rewinding.
Bytes Contents(TMemoryStream& S) { return Bytes(S.Memory(), S.Memory() + S.Size()); }

// What the independent Python wire reader reads from Data in Mode.
std::string Decode(const std::string& Mode, const Bytes& Data) {
    return test::RunWireReader(ORBUSTA_SOURCE_DIR "/tests/streaming/tools/zk_wire.py", "zk_cmd_", Mode, Data);
}

// The parameter belongs to the command's collection, so the returned pointer is not freed here and
// must not outlive Cmd. The type has to be given because the value setters do not change it.
TZkCmdParamItem* AddParam(TZkCmd& Cmd, const std::string& Name, TZkParamType Type) {
    TZkCmdParamItem* p = Cmd.Params()->Add();
    p->SetName(Name);
    p->SetParamType(Type);
    return p;
}

Bytes Save(const TZkCmd& Cmd) {
    TMemoryStream s;
    Cmd.SaveToStream(s);
    return Contents(s);
}

// A command with one parameter of every kind.
void FillAllKinds(TZkCmd& Cmd) {
    // Names, order and value sizes matter: one test adds up the bytes to the third parameter,
    // another compares the reader's text line by line. A change here must be carried into both.
    Cmd.SetCmd("ZKS_TEST");
    AddParam(Cmd, "Text", zkptString)->SetString("hello");
    AddParam(Cmd, "Count", zkptInteger)->SetInteger(-5);
    AddParam(Cmd, "Ratio", zkptFloat)->SetFloat(0.25);
    AddParam(Cmd, "When", zkptDateTime)->SetDateTime(45000.5);
    // The zero byte and 0xFF show that the value is not cut or altered as text would be.
    const uint8_t bin[] = {0, 1, 2, 0xFF};
    AddParam(Cmd, "Blob", zkptBin)->WriteValue(bin, 4);
    AddParam(Cmd, "On", zkptBoolean)->SetBoolean(true);
}

TEST(CmdByteForm, KnownSampleAndPacket) {
    TZkCmd cmd;
    cmd.SetCmd("AB");
    AddParam(cmd, "X", zkptBoolean)->SetBoolean(true);
    // In order: name length 2, "AB", parameter count 1, name length 1, "X", type 6, value size 1
    // as four little-endian bytes, then the value byte 1.
    const Bytes want{0x02, 0x41, 0x42, 0x01, 0x01, 0x58, 0x06, 0x01, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Save(cmd), want);

    TMemoryStream packet;
    SaveCmdPacket(packet, {&cmd});
    // A packet is one byte with the number of commands, then the same bytes each command gives
    // alone.
    Bytes withCount{0x01};
    withCount.insert(withCount.end(), want.begin(), want.end());
    EXPECT_EQ(Contents(packet), withCount);
    EXPECT_EQ(Decode("cmd", Contents(packet)),
              "packet count=1\ncmd name=AB params=1\nparam name=X type=6 size=1 value=01\n");

    // Without parameters a command still ends with its count byte, here 0.
    TZkCmd empty;
    empty.SetCmd("NOP");
    EXPECT_EQ(Save(empty), (Bytes{3, 'N', 'O', 'P', 0}));
}

TEST(CmdByteForm, EveryKindReadsBack) {
    TZkCmd cmd, second;
    FillAllKinds(cmd);
    second.SetCmd("B");
    TMemoryStream packet;
    SaveCmdPacket(packet, {&cmd, &second});
    EXPECT_EQ(Decode("cmd", Contents(packet)),
              "packet count=2\n"
              "cmd name=ZKS_TEST params=6\n"
              "param name=Text type=1 size=5 value=hello\n"
              "param name=Count type=2 size=8 value=-5\n"
              "param name=Ratio type=3 size=8 value=0.25\n"
              "param name=When type=4 size=8 value=45000.5\n"
              "param name=Blob type=5 size=4 value=000102FF\n"
              "param name=On type=6 size=1 value=01\n"
              "cmd name=B params=0\n");

    // Skips the packet's count byte, since LoadFromStream has to start at a command's name length.
    packet.SetPosition(1);
    TZkCmd back;
    back.SetSessionKey(77);
    back.MediaIndex = 3;
    back.LoadFromStream(packet);
    EXPECT_EQ(back.Cmd(), "ZKS_TEST");
    ASSERT_EQ(back.GetParamCount(), 6);
    EXPECT_EQ(back.SessionKey(), 77u);  // not part of the byte form
    EXPECT_EQ(back.MediaIndex, 3);
    EXPECT_EQ(back.GetAsStringSafe("Text"), "hello");
    EXPECT_EQ(back.ParamByName("Count")->AsInteger(), -5);
    EXPECT_EQ(back.ParamByName("Ratio")->AsFloat(), 0.25);
    EXPECT_EQ(back.ParamByName("When")->AsDateTime(), 45000.5);
    EXPECT_TRUE(back.GetAsBooleanSafe("On", false));
    EXPECT_EQ(Save(back), Save(cmd));
    // The first load stopped exactly at the end of its command, so the second goes on from there.
    // Loading replaces the six old parameters, whereas Assign adds to those already present.
    back.LoadFromStream(packet);
    EXPECT_EQ(back.Cmd(), "B");
    EXPECT_EQ(back.GetParamCount(), 0);
}

TEST(CmdByteForm, CutOffInputLeavesTheNameEmpty) {
    TZkCmd full;
    FillAllKinds(full);
    const Bytes bytes = Save(full);
    // Every cut short of the whole command, read into an object that still holds a name.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        TMemoryStream s;
        // With cut 0 the read meets an empty stream, which must clear the old name as well.
        if (cut > 0) s.WriteBuffer(bytes.data(), static_cast<int64_t>(cut));
        s.SetPosition(0);
        TZkCmd cmd;
        // LoadFromStream does not throw on these cuts, so the empty name is how a caller notices a
        // broken read. A name kept from before would pass for a command that had arrived.
        cmd.SetCmd("PREVIOUS");
        cmd.LoadFromStream(s);
        EXPECT_EQ(cmd.Cmd(), "");
        EXPECT_LE(s.Position(), s.Size());
    }
    // Ending inside the third parameter's value: three parameters, the last incomplete.
    const size_t thirdValue = 1 + 8 + 1 + (1 + 4 + 1 + 4 + 5) + (1 + 5 + 1 + 4 + 8) + (1 + 5 + 1 + 4);
    TMemoryStream s;
    // The head takes 10 bytes, "Text" 15, "Count" 19 and the part of "Ratio" ahead of its value
    // 11, so that value starts at offset 55. The 58 bytes written hold 3 of its 8.
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(thirdValue + 3));
    s.SetPosition(0);
    TZkCmd cmd;
    cmd.LoadFromStream(s);
    EXPECT_EQ(cmd.Cmd(), "");
    // What was read before the cut stays in the object, even the unfinished parameter, so the name
    // must be checked before the parameters are used.
    ASSERT_EQ(cmd.GetParamCount(), 3);
    EXPECT_EQ(cmd.Params()->Items(2)->Name(), "Ratio");
    EXPECT_EQ(cmd.Params()->Items(1)->AsInteger(), -5);
}

TEST(CmdByteForm, NamesAndCountsTooLargeAreRefused) {
    // Name lengths and counts travel in one byte, so 255 is the largest that fits; 256 would wrap
    // to 0 and put the reader out of step.
    struct Case {
        const char* What;
        size_t NameLen, ParamNameLen, Params;
        bool Fits;
    } cases[] = {
        {"255-byte names", 255, 255, 1, true},         {"256-byte command name", 256, 1, 1, false},
        {"256-byte parameter name", 1, 256, 1, false}, {"255 parameters", 1, 1, 255, true},
        {"256 parameters", 1, 1, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TZkCmd cmd;
        cmd.SetCmd(std::string(c.NameLen, 'c'));
        for (size_t i = 0; i < c.Params; ++i) AddParam(cmd, std::string(c.ParamNameLen, 'p'), zkptNone);
        TMemoryStream s;
        // A byte already in the stream shows that a refused save leaves earlier content alone and
        // that a good one writes behind it.
        s.WriteBuffer("z", 1);
        if (c.Fits) {
            cmd.SaveToStream(s);
            s.SetPosition(1);
            TZkCmd back;
            back.LoadFromStream(s);
            EXPECT_EQ(back.Cmd(), cmd.Cmd());
            EXPECT_EQ(back.GetParamCount(), static_cast<int>(c.Params));
        } else {
            EXPECT_THROW(cmd.SaveToStream(s), EZkMediaError);
            EXPECT_EQ(s.Size(), 1);  // nothing written
        }
    }
    TMemoryStream s;
    EXPECT_THROW(SaveCmdPacket(s, {}), EZkMediaError);
    TZkCmd one;
    // The same command 256 times is enough, because it is the count that does not fit a byte.
    std::vector<const TZkCmd*> many(256, &one);
    EXPECT_THROW(SaveCmdPacket(s, many), EZkMediaError);
    EXPECT_EQ(s.Size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(CmdValues, ReadersAcceptTheListedLengths) {
    // Integers are little-endian and sign-extended from 1, 2, 4 or 8 bytes: FF FF gives -1 and 80
    // gives -128. Floats need 4 or 8 bytes, so 00 00 C0 3F is 1.5 as a float but 0x3FC00000 as an
    // integer. Of these rows only the single nonzero byte reads as true.
    struct Case {
        Bytes Value;
        int64_t Integer;
        std::optional<double> Float;  // none: the bytes are not a number
        bool Boolean;
    } cases[] = {
        {{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -5, std::nullopt, false},
        {{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, 0x3FF8000000000000LL, 1.5, false},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1, std::nullopt, false},
        {{0x00, 0x00, 0xC0, 0x3F}, 0x3FC00000, 1.5, false},  // 4 bytes: an IEEE single
        {{0xFF, 0xFF}, -1, 0, false},
        {{0x80}, -128, 0, true},
        {{0x00}, 0, 0, false},
        {{1, 2, 3}, 0, 0, false},  // other lengths: the rounded float, which is 0
        {{}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value.size());
        TZkCmd cmd;
        TZkCmdParamItem* p = AddParam(cmd, "v", zkptBin);
        p->WriteValue(c.Value.data(), static_cast<int64_t>(c.Value.size()));
        EXPECT_EQ(p->AsInteger(), c.Integer);
        // The rows without a float hold NaN patterns, and a NaN compares unequal even to itself.
        if (c.Float) {
            EXPECT_EQ(p->AsFloat(), *c.Float);
        }
        EXPECT_EQ(p->AsBoolean(), c.Boolean);
        // A date needs the full 8-byte double; the 4 bytes that AsFloat takes as a single give 0
        // here.
        if (c.Value.size() != 8) {
            EXPECT_EQ(p->AsDateTime(), 0.0);
        } else if (c.Float) {
            EXPECT_EQ(p->AsDateTime(), *c.Float);
        }
    }
}

TEST(CmdValues, TextByType) {
    // Integer text uses the low 32 bits as a signed number, so 4294967296 (2 to the 32nd) gives 0
    // and 4294967295 gives -1. Dates count days from 1899-12-30 and drop the fraction toward zero,
    // so -1.25 is day -1, 1899-12-29. A type outside the listed ones shows its bytes as text.
    struct Case {
        TZkParamType Type;
        std::function<void(TZkCmdParamItem&)> Set;
        const char* Text;
    } cases[] = {
        {zkptNone, [](TZkCmdParamItem& p) { p.SetInteger(3); }, "Unknown"},
        {zkptInteger, [](TZkCmdParamItem& p) { p.SetInteger(-5); }, "-5"},
        {zkptInteger, [](TZkCmdParamItem& p) { p.SetInteger(4294967296LL); }, "0"},
        {zkptInteger, [](TZkCmdParamItem& p) { p.SetInteger(4294967295LL); }, "-1"},
        {zkptFloat, [](TZkCmdParamItem& p) { p.SetFloat(1.5); }, "1.5"},
        {zkptDateTime, [](TZkCmdParamItem& p) { p.SetDateTime(45000.75); }, "2023-03-15"},
        {zkptDateTime, [](TZkCmdParamItem& p) { p.SetDateTime(-1.25); }, "1899-12-29"},
        {zkptBin, [](TZkCmdParamItem& p) { p.SetString("xyz"); }, "[Binary data]"},
        {zkptBoolean, [](TZkCmdParamItem& p) { p.SetBoolean(true); }, "True"},
        {zkptBoolean, [](TZkCmdParamItem& p) { p.SetBoolean(false); }, "False"},
        {zkptString, [](TZkCmdParamItem& p) { p.SetString("text"); }, "text"},
        {static_cast<TZkParamType>(42), [](TZkCmdParamItem& p) { p.SetString("raw"); }, "raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        TZkCmd cmd;
        TZkCmdParamItem* p = AddParam(cmd, "v", c.Type);
        c.Set(*p);
        EXPECT_EQ(p->ParamType(), c.Type);  // setters leave the type alone
        EXPECT_EQ(p->AsString(), c.Text);
        EXPECT_EQ(cmd.GetAsStringSafe("v"), c.Text);
    }
}

TEST(CmdValues, RawValueAccess) {
    TZkCmd cmd;
    TZkCmdParamItem* p = AddParam(cmd, "v", zkptBin);
    p->WriteValue("abcdef", 6);
    EXPECT_EQ(p->GetValueSize(), 6);
    char out[10] = {};
    EXPECT_EQ(p->ReadValue(out, 4), 4);
    EXPECT_EQ(std::string(out), "abcd");
    // A second read starts at the first byte again and returns the 6 bytes present, though 10 were
    // asked for.
    EXPECT_EQ(p->ReadValue(out, 10), 6);

    TMemoryStream target;
    target.WriteBuffer("12", 2);
    // ReadStream moves the value out into target, behind the "12" already there. WriteStream below
    // goes the other way and makes the stream's eight bytes the new value.
    p->ReadStream(target);
    EXPECT_EQ(Contents(target), (Bytes{'1', '2', 'a', 'b', 'c', 'd', 'e', 'f'}));
    target.SetPosition(0);
    p->WriteStream(target);
    EXPECT_EQ(p->AsString(), "[Binary data]");
    p->SetParamType(zkptString);
    EXPECT_EQ(p->AsString(), "12abcdef");
}

// ---------------------------------------------------------------------------------------------
// Object behaviour

TEST(CmdObject, AssignAppendsAndLookupIsExact) {
    TZkCmd source;
    source.SetCmd("SRC");
    source.SetSessionKey(9);
    AddParam(source, "Name", zkptString)->SetString("new");
    TZkCmd target;
    target.SetCmd("OLD");
    AddParam(target, "Name", zkptString)->SetString("old");
    // Assign overwrites the name and session key but adds the source's parameters behind the
    // existing ones, so a target has to start without parameters to become an equal copy.
    target.Assign(&source);
    EXPECT_EQ(target.Cmd(), "SRC");
    EXPECT_EQ(target.SessionKey(), 9u);
    ASSERT_EQ(target.GetParamCount(), 2);
    EXPECT_EQ(target.GetAsStringSafe("Name"), "old");  // the first of that name wins
    EXPECT_EQ(target.Params()->Items(1)->AsString(), "new");
    // The copy is deep.
    source.ParamByName("Name")->SetString("changed");
    EXPECT_EQ(target.Params()->Items(1)->AsString(), "new");

    // Names compare with case. For a missing name ParamByName gives a null pointer, while the Safe
    // readers give the caller's default, or "" for text.
    EXPECT_EQ(target.ParamByName("name"), nullptr);
    EXPECT_EQ(target.GetAsStringSafe("name"), "");
    EXPECT_EQ(target.GetAsIntegerSafe("name", 42), 42);
    EXPECT_TRUE(target.GetAsBooleanSafe("name", true));
    // The value needs 33 bits; the reader keeps the low 32, which leaves 7.
    AddParam(target, "Big", zkptInteger)->SetInteger(0x1'0000'0007LL);
    EXPECT_EQ(target.GetAsIntegerSafe("Big", 0), 7);

    // Null is ignored. A real collection is appended, as in Assign, and the target keeps its own
    // collection instead of sharing the source's.
    target.SetParams(nullptr);
    EXPECT_EQ(target.GetParamCount(), 3);
    target.SetParams(source.Params());
    EXPECT_EQ(target.GetParamCount(), 4);
    EXPECT_EQ(target.Params()->Owner(), &target);

    // A parameter takes only another parameter.
    TZkCmdParamItem* p = target.Params()->Items(0);
    // The wrong class is ignored here without an exception, unlike the command's Assign at the end
    // of this test.
    p->Assign(&source);
    EXPECT_EQ(p->AsString(), "old");
    // SetItem copies into the existing parameter, so p stays valid and sees the new value.
    target.Params()->SetItem(0, source.Params()->Items(0));
    EXPECT_EQ(p->AsString(), "changed");

    EXPECT_THROW(target.Assign(target.Params()), EConvertError);
}

TEST(CmdObject, EnvelopeOwnsItsCommand) {
    // A new envelope holds no command, so Cmd has to be set before it is followed; the unique_ptr
    // then frees it with the envelope.
    TZkCmdInfo info;
    EXPECT_EQ(info.Index, 0);
    EXPECT_EQ(info.Cmd, nullptr);
    info.Cmd = std::make_unique<TZkCmd>();
    FillAllKinds(*info.Cmd);
    info.Index = 12;
    EXPECT_EQ(info.Cmd->GetParamCount(), 6);
}

}  // namespace
}  // namespace orbusta
