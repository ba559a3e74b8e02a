// Frame bitmap BMP files: what we write is read by ImageMagick with the same pixels, what
// ImageMagick writes loads, and malformed input is refused without touching the frame.
#include "foundation/imaging/MZkBitmap.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

namespace fs = std::filesystem;

// Packs blue into the lowest byte and alpha into the highest, so Px(1, 2, 3, 4) is 0x04030201. The
// shifts the tests below use to take a pixel apart rely on this order.
uint32_t Px(uint8_t B, uint8_t G, uint8_t R, uint8_t A) {
    return uint32_t{B} | (uint32_t{G} << 8) | (uint32_t{R} << 16) | (uint32_t{A} << 24);
}

// The result is a copy, so a snapshot taken before a call stays as it was when the frame changes.
std::vector<uint32_t> Pixels(const TZkMCustomBitmap& F) { return {F.Data(), F.Data() + F.GetLength()}; }

// The casts let large values wrap to a byte. In the 5x3 frames alpha runs from 1 to 221 and is
// nowhere zero, so a load that clears alpha gives a visible difference from the source.
void FillPattern(TZkMCustomBitmap& F) {
    for (int y = 0; y < F.Height(); ++y)
        for (int x = 0; x < F.Width(); ++x)
            F.Data()[static_cast<size_t>(y) * F.Width() + x] = Px(
                static_cast<uint8_t>(x * 40 + 3), static_cast<uint8_t>(y * 60 + 7),
                static_cast<uint8_t>(250 - x * 17 - y * 5), static_cast<uint8_t>(x * 30 + y * 50 + 1));
}

// A scratch folder removed at the end of the test.
class BmpFiles : public ::testing::Test {
protected:
    std::string Path(const std::string& Name) const { return dir.File(Name); }

    // Runs a shell command (file names are ours, inside the scratch folder) and returns its
    // standard output; fails the test on a non-zero exit.
    static std::string Run(const std::string& Command) {
        // The function returns a value, so gtest's fatal ASSERT macros cannot be used here. A
        // failure is recorded and the text read so far is still returned, which is why callers
        // check its size before indexing into it.
        std::string out;
        FILE* pipe = popen((Command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << Command;
            return out;
        }
        // Output may be raw pixels containing zero bytes, so it is appended by count and not as a
        // C string.
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
        // The exit status is known only after pclose has waited for the command, so the pipe is
        // drained first.
        const int rc = pclose(pipe);
        EXPECT_EQ(rc, 0) << Command;
        return out;
    }

    test::TTempFolder dir{"orbusta-bmp-"};
};

TEST_F(BmpFiles, ImageMagickReadsBothLayoutsAndTheyLoadBack) {
    struct Case {
        TZkMTypeBitmap Type;
        int Width, Height;
    };
    // The 24-bit widths 5, 3 and 4 give rows of 15, 9 and 12 bytes, which need 1, 3 and 0 bytes of
    // padding.
    const Case cases[] = {{zkmtb24, 5, 3}, {zkmtb24, 3, 1}, {zkmtb24, 4, 2}, {zkmtb32, 5, 3}, {zkmtb32, 1, 1}};
    for (const Case& c : cases) {
        const bool is32 = c.Type == zkmtb32;
        SCOPED_TRACE(std::string(is32 ? "32" : "24") + " bits " + std::to_string(c.Width) + "x" +
                     std::to_string(c.Height));
        TZkMBitmap f(c.Width, c.Height);
        FillPattern(f);
        const std::string file = Path("out.bmp");
        f.SaveToFile(file, c.Type);

        // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes give (15 + 3) / 4 * 4
        // = 16. Rows of 4-byte pixels need no padding.
        const int stride = is32 ? c.Width * 4 : (c.Width * 3 + 3) / 4 * 4;
        // The pixels follow a 14-byte file header and an info header of 40 bytes (24 bits) or 124
        // bytes (32 bits). A 24-bit 5x3 file is thus 54 + 16 * 3 = 102 bytes.
        EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>((is32 ? 138 : 54) + stride * c.Height));
        EXPECT_EQ(Run("identify -format '%w %h' " + file), std::to_string(c.Width) + " " + std::to_string(c.Height));
        const std::string rgba = Run("convert " + file + " -depth 8 rgba:-");
        ASSERT_EQ(rgba.size(), static_cast<size_t>(c.Width) * c.Height * 4);
        for (int i = 0; i < c.Width * c.Height; ++i) {
            const uint32_t p = f.Data()[i];
            // ImageMagick emits red first while the frame keeps blue in the low byte, hence the
            // shifts 16, 8 and 0 for q[0] to q[2].
            const auto* q = reinterpret_cast<const uint8_t*>(rgba.data()) + 4 * i;
            ASSERT_EQ(q[0], static_cast<uint8_t>(p >> 16)) << "red of pixel " << i;
            ASSERT_EQ(q[1], static_cast<uint8_t>(p >> 8)) << "green of pixel " << i;
            ASSERT_EQ(q[2], static_cast<uint8_t>(p)) << "blue of pixel " << i;
            // A 24-bit file stores no alpha, so ImageMagick reports such pixels as opaque.
            ASSERT_EQ(q[3], is32 ? static_cast<uint8_t>(p >> 24) : 255) << "alpha of pixel " << i;
        }

        TZkMBitmap back;
        back.LoadFromFile(file);
        ASSERT_EQ(back.Width(), c.Width);
        ASSERT_EQ(back.Height(), c.Height);
        // Loading gives alpha 0 at both depths, even though the check above shows that the 32-bit
        // file does carry it.
        for (int i = 0; i < c.Width * c.Height; ++i) ASSERT_EQ(back.Data()[i], f.Data()[i] & 0x00FFFFFFu) << i;
    }
}

TEST_F(BmpFiles, ImageMagick24BitFileLoads) {
    const std::string file = Path("im.bmp");
    // BMP3 selects the 40-byte info header, and TrueColor keeps ImageMagick from writing a palette
    // image for so few colours. A width of 7 makes rows of 21 bytes plus 3 of padding.
    Run("convert -size 7x5 gradient:red-blue -fill lime -draw 'point 1,1' -type TrueColor BMP3:" + file);
    const std::string rgb = Run("convert " + file + " -depth 8 rgb:-");
    ASSERT_EQ(rgb.size(), 7u * 5 * 3);
    TZkMBitmap f;
    f.LoadFromFile(file);
    ASSERT_EQ(f.Width(), 7);
    ASSERT_EQ(f.Height(), 5);
    for (int i = 0; i < 35; ++i) {
        const auto* q = reinterpret_cast<const uint8_t*>(rgb.data()) + 3 * i;
        ASSERT_EQ(f.Data()[i], Px(q[2], q[1], q[0], 0)) << i;
    }
    // Index 8 is row 1 * width 7 + column 1.
    EXPECT_EQ(f.Data()[8], Px(0, 255, 0, 0));  // the lime point at (1, 1)
}

// A top-down file (negative height) is read top row first, as ImageMagick reads it.
TEST_F(BmpFiles, TopDownFileLoadsUpright) {
    TZkMBitmap f(5, 3);
    FillPattern(f);
    TMemoryStream s;
    f.SaveToStream(s);
    std::vector<uint8_t> bytes(s.Memory(), s.Memory() + s.Size());
    // Five 3-byte pixels take 15 bytes, padded to 16.
    const int stride = 16, rows = 3;
    std::vector<uint8_t> flipped(bytes);
    // Rows 0 and 2 trade places and row 1 stays. The headers and row padding come along from the
    // copied bytes.
    for (int r = 0; r < rows; ++r)
        std::memcpy(flipped.data() + 54 + r * stride, bytes.data() + 54 + (rows - 1 - r) * stride, stride);
    const int32_t negative = -rows;
    // Offset 22 is the height field: 14 bytes of file header plus 8 into the info header.
    std::memcpy(flipped.data() + 22, &negative, 4);
    const std::string file = Path("topdown.bmp");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ImageMagick opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(flipped.data()), flipped.size());

    const std::string bottomUpFile = Path("bottomup.bmp");
    f.SaveToFile(bottomUpFile, zkmtb24);
    EXPECT_EQ(Run("convert " + file + " -depth 8 rgb:-"), Run("convert " + bottomUpFile + " -depth 8 rgb:-"));
    TZkMBitmap g;
    g.LoadFromFile(file);
    ASSERT_EQ(g.Height(), 3);
    for (int i = 0; i < 15; ++i) ASSERT_EQ(g.Data()[i], f.Data()[i] & 0x00FFFFFFu) << i;
}

TEST_F(BmpFiles, SaveTruncatesALongerFile) {
    const std::string file = Path("long.bmp");
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    TZkMBitmap f(3, 1);
    FillPattern(f);
    f.SaveToFile(file, zkmtb24);
    // One row of 9 bytes padded to 12, after 54 bytes of headers. Leftovers of the old 5000 bytes
    // would show in the size.
    EXPECT_EQ(fs::file_size(file), 66u);
    TZkMBitmap g;
    g.LoadFromFile(file);
    EXPECT_EQ(g.Width(), 3);
    EXPECT_THROW(g.LoadFromFile(Path("missing.bmp")), EFOpenError);
}

TEST(BmpStream, LoadsFromTheStreamPosition) {
    TZkMBitmap f(4, 2);
    FillPattern(f);
    TMemoryStream s;
    // The pixel offset stored in a BMP counts from the start of the picture, so a loader that took
    // it from the start of the stream would read 7 bytes too early.
    s.Write("prefix!", 7);
    f.SaveToStream32bit(s);
    s.SetPosition(7);
    TZkMBitmap g;
    g.LoadFromStream(s);
    ASSERT_EQ(g.Width(), 4);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(g.Data()[i], f.Data()[i] & 0x00FFFFFFu);
}

// ---- malformed input --------------------------------------------------------------------

std::vector<uint8_t> ValidBmp(bool Is32) {
    // At 24 bits a row is 18 bytes padded to 20, giving 54 + 80 = 134 bytes; at 32 bits the stream
    // is 138 + 96 = 234 bytes. The edits below depend on these sizes.
    TZkMBitmap f(6, 4);
    FillPattern(f);
    TMemoryStream s;
    if (Is32) f.SaveToStream32bit(s);
    else f.SaveToStream(s);
    return {s.Memory(), s.Memory() + s.Size()};
}

// Both setters need the whole field to lie inside B. They copy bytes because header fields such as
// the one at offset 10 are not aligned, and they use the host's byte order, which must be
// little-endian to match BMP.
void Set32(std::vector<uint8_t>& B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); }
void Set16(std::vector<uint8_t>& B, size_t At, uint16_t V) { std::memcpy(B.data() + At, &V, 2); }

TEST(BmpStream, MalformedInputIsRefusedAndTheFrameKept) {
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* Name;
        bool Is32;
        Edit Change;
    };
    // Taking the smaller size means the edit can shorten a stream but never pad it with zeros.
    auto truncate = [](size_t N) { return [N](std::vector<uint8_t>& B) { B.resize(std::min(N, B.size())); }; };
    auto set32 = [](size_t At, uint32_t V) { return [At, V](std::vector<uint8_t>& B) { Set32(B, At, V); }; };
    auto set16 = [](size_t At, uint16_t V) { return [At, V](std::vector<uint8_t>& B) { Set16(B, At, V); }; };
    // Offsets edited here: 10 pixel offset, 14 info header size, 18 width, 22 height, 28 bits per
    // pixel, 30 compression, 54 first channel mask. Cutting 3 bytes removes the last row's 2
    // padding bytes and one real pixel byte. Offset 139 leaves 234 - 139 = 95 bytes where 96 are
    // needed.
    const Case cases[] = {
        {"empty stream", false, truncate(0)},
        {"inside the file header", false, truncate(13)},
        {"inside the info header", false, truncate(53)},
        {"headers only", false, truncate(54)},
        {"one row short", false, [](std::vector<uint8_t>& B) { B.resize(B.size() - 20); }},
        {"last pixel byte missing", false, [](std::vector<uint8_t>& B) { B.resize(B.size() - 3); }},
        {"inside the 124-byte header", true, truncate(100)},
        {"32-bit pixels short", true, [](std::vector<uint8_t>& B) { B.resize(B.size() - 1); }},
        {"wrong mark", false, [](std::vector<uint8_t>& B) { B[1] = 'A'; }},
        {"16 bits with 40-byte header", false, set16(28, 16)},
        {"32 bits with 40-byte header", false, set16(28, 32)},
        {"24 bits with 124-byte header", true, set16(28, 24)},
        {"header size 12", false, set32(14, 12)},
        {"header size 108", true, set32(14, 108)},
        {"run-length compression", false, set32(30, 1)},
        {"other channel masks", true, set32(54, 0x000000FF)},
        {"zero width", false, set32(18, 0)},
        {"negative width", false, set32(18, static_cast<uint32_t>(-6))},
        {"zero height", false, set32(22, 0)},
        {"most negative height", false, set32(22, 0x80000000u)},
        {"width beyond the limit", false, set32(18, 40000)},
        {"height beyond the limit", true, set32(22, static_cast<uint32_t>(-40000))},
        {"too many pixels", false,
         [](std::vector<uint8_t>& B) {
             // The product is 400 million pixels, with each side half of the 40000 used in the
             // single-side cases.
             Set32(B, 18, 20000);
             Set32(B, 22, 20000);
         }},
        {"larger than the data", false,
         [](std::vector<uint8_t>& B) {
             // This asks for 3,000,000 bytes of pixels from a stream that holds 80.
             Set32(B, 18, 1000);
             Set32(B, 22, 1000);
         }},
        {"larger than the data, 32 bits", true, set32(22, 5)},
        {"offset inside the headers", false, set32(10, 20)},
        {"offset past the end", false, set32(10, 0xFFFFFFF0u)},
        {"offset leaves too little", true, set32(10, 139)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes = ValidBmp(c.Is32);
        c.Change(bytes);
        TMemoryStream s;
        if (!bytes.empty()) s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetPosition(0);

        // The size differs from the 6x4 picture, so a resize made before the refusal would show.
        TZkMBitmap f(3, 2);
        FillPattern(f);
        const auto before = Pixels(f);
        // A catch block gives access to the message, which must mention BMP. An exception of
        // another type is not caught here and fails the test.
        try {
            f.LoadFromStream(s);
            ADD_FAILURE() << "loaded";
        } catch (const EInvalidGraphic& e) {
            EXPECT_NE(std::string(e.what()).find("BMP"), std::string::npos) << e.what();
        }
        EXPECT_EQ(f.Width(), 3);
        EXPECT_EQ(f.Height(), 2);
        EXPECT_EQ(Pixels(f), before);
        // FillPattern writes through Data(), which leaves this flag unset, so a set flag would
        // come from the refused load.
        EXPECT_FALSE(f.ModifiedData());
    }
    // The unchanged streams load.
    for (bool is32 : {false, true}) {
        // Loading the unedited streams shows that the refusals above come from the edits and not
        // from the way the streams are built.
        std::vector<uint8_t> bytes = ValidBmp(is32);
        TMemoryStream s;
        s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetPosition(0);
        TZkMBitmap f;
        EXPECT_NO_THROW(f.LoadFromStream(s));
        EXPECT_EQ(f.Width(), 6);
    }
}

}  // namespace
}  // namespace orbusta
