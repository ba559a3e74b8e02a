// Image transforms and the multipart MJPEG writer, checked against real tools: JPEG files made
// by cjpeg (baseline, progressive, restart markers) and cut by head, MJPEG files read back by
// ffprobe and djpeg, quarter turns compared with ImageMagick's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkGraphicFuncs.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Graphics.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

// ---- helpers ----------------------------------------------------------------------------------

class ScratchDir : public test::TTempFolder {
public:
    ScratchDir() : TTempFolder("orbusta-gfx-") {}
};

// Commands are fixed words and paths of our own scratch folder.
int RunTool(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

// Collects a command's standard output and drops its error text. A pipe that can't be opened gives
// an empty string, the same as a command that prints nothing, and the exit status is discarded, so
// callers have to judge the text itself. Appending by count keeps zero bytes, which Head needs
// because it passes JPEG data through here.
std::string Output(const std::string& Command) {
    std::string out;
    FILE* pipe = popen((Command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// "command -v" is a shell builtin; it works because std::system hands the line to a shell, and its
// exit status is 0 when the name is found.
bool HaveTool(const std::string& Name) { return RunTool("command -v " + Name) == 0; }

// A file that can't be opened yields an empty vector rather than an error, so tests check the size
// before they rely on the bytes.
std::vector<uint8_t> ReadBytes(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters because the tests reuse names such as full.jpg and part.jpg for contents of
// changing length.
void WriteBytes(const std::string& FileName, const std::vector<uint8_t>& Bytes) {
    std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// The rewind is needed because CheckJpegIntegrity starts at the current position, which is the end
// after writing. Empty input skips the write, so prefix 0 of an image becomes a stream of size 0.
TMemoryStream StreamOf(const std::vector<uint8_t>& Bytes) {
    TMemoryStream stream;
    if (!Bytes.empty()) stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    stream.SetPosition(0);
    return stream;
}

// Packs a pixel with blue in the lowest byte and alpha in the highest: Px(1, 2, 3) is 0xFF010203.
// The channels aren't masked, so a value above 255 carries bits into the next channel.
constexpr uint32_t Px(uint32_t R, uint32_t G, uint32_t B, uint32_t A = 0xFF) {
    return B | (G << 8) | (R << 16) | (A << 24);
}

// Every pixel different, alpha included, so that any wrong move shows.
void FillDistinct(TZkMBitmap& Frame, int32_t W, int32_t H) {
    // In a 4 x 2 frame pixel (1, 1) gets red 45, green 57, blue 46 and alpha 105. Red follows the
    // column and green the row, so a failed comparison there shows where the wrong pixel came
    // from: red 45 means column (45 - 5) / 40 = 1.
    Frame.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            Frame.Data()[y * W + x] = Px(x * 40 + 5, y * 50 + 7, (x + y * W) * 9 + 1, 100 + x + y * W);
}

// Rows follow each other without padding, and the coordinates aren't checked, so callers must stay
// inside the frame.
uint32_t At(const TZkMBitmap& Frame, int32_t X, int32_t Y) { return Frame.Data()[Y * Frame.Width() + X]; }

// Binary PPM (P6, maximum 255) of the frame's red, green, blue.
void WritePpm(const std::string& FileName, const TZkMBitmap& Frame) {
    std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
    out << "P6\n" << Frame.Width() << " " << Frame.Height() << "\n255\n";
    for (int64_t i = 0; i < Frame.GetLength(); ++i) {
        const uint32_t p = Frame.Data()[i];
        // PPM stores red first while the pixel word holds blue lowest, so the channels are taken
        // from the top down. Alpha has no place in the format and is lost.
        const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
        out.write(rgb, 3);
    }
}

// A default image is 0 x 0. ReadPpm returns that for a header it doesn't accept, so the size
// assertions in the tests catch the failure before a pixel is read.
struct RgbImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Pixels;  // R, G, B per pixel
    // Alpha is set to 0, so the result can be compared directly with a frame pixel masked by
    // 0xFFFFFF.
    uint32_t Rgb(int32_t X, int32_t Y) const {
        // Three bytes per pixel and no row padding: in an 80 wide image pixel (2, 1) starts at
        // byte (80 + 2) * 3 = 246.
        const uint8_t* p = &Pixels[(size_t(Y) * Width + X) * 3];
        return Px(p[0], p[1], p[2], 0);
    }
};

RgbImage ReadPpm(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    std::string magic;
    RgbImage image;
    int32_t max = 0;
    in >> magic >> image.Width >> image.Height >> max;
    // The stream operators stop right behind the maximum value, so the one whitespace byte before
    // the pixel data has to be eaten here. Otherwise the channels would be shifted by a byte.
    in.get();
    // A header with a comment line ends here too: the numbers then fail to parse and max isn't
    // 255.
    if (magic != "P6" || max != 255) return {};
    image.Pixels.resize(size_t(image.Width) * image.Height * 3);
    in.read(reinterpret_cast<char*>(image.Pixels.data()), static_cast<std::streamsize>(image.Pixels.size()));
    return image;
}

// A picture with gradients and edges, so that the entropy-coded data hold stuffed bytes.
TZkMBitmap MakePicture(int32_t W, int32_t H, int32_t Seed = 0) {
    // Width and height must be at least 2, because the gradients divide by W - 1 and H - 1. Seed
    // adds 40 to red, wrapping at 256, and inverts the blue checkerboard: at (0, 0) seed 0 gives
    // red 0 and blue 30, seed 1 gives red 40 and blue 220. Frames with neighbouring seeds
    // therefore differ clearly even after lossy coding.
    TZkMBitmap frame(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            frame.Data()[y * W + x] = Px((x * 255 / (W - 1) + Seed * 40) & 0xFF, y * 255 / (H - 1),
                                         ((x / 8 + y / 8 + Seed) % 2) ? 220 : 30);
    return frame;
}

// ---- JPEG checks against cjpeg files ----------------------------------------------------------

class JpegFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below may assume
        // that both tools exist.
        if (!HaveTool("cjpeg") || !HaveTool("head")) GTEST_SKIP() << "cjpeg is not installed";
        WritePpm(Dir.File("in.ppm"), MakePicture(64, 48));
    }
    // cjpeg's output for the options.
    std::vector<uint8_t> Make(const std::string& Options) {
        // The output file is overwritten by each call, but the bytes are returned as a copy, so a
        // test can hold several images at once. EXPECT is used because the ASSERT macros need a
        // function returning void.
        const std::string out = Dir.File("out.jpg");
        EXPECT_EQ(RunTool("cjpeg " + Options + " -outfile " + out + " " + Dir.File("in.ppm")), 0);
        return ReadBytes(out);
    }
    // Cuts with the real head program instead of a vector copy, so the truncated input is what a
    // tool outside the test produces.
    std::vector<uint8_t> Head(const std::vector<uint8_t>& Bytes, size_t Count) {
        WriteBytes(Dir.File("full.jpg"), Bytes);
        const std::string cut = Output("head -c " + std::to_string(Count) + " " + Dir.File("full.jpg"));
        return {cut.begin(), cut.end()};
    }
    // GoogleTest builds a new fixture object for each test, so in.ppm, out.jpg and full.jpg aren't
    // shared between tests.
    ScratchDir Dir;
};

struct CjpegCase {
    const char* Name;
    const char* Options;
};
// Together these cover a single scan, several scans, restart markers within scan data, and an
// image with one component. The checker has to step over the restart markers and the later scans
// of a progressive file without taking them for the end.
const CjpegCase kCjpegCases[] = {
    {"baseline", "-quality 90"},
    {"progressive", "-progressive"},
    {"restart markers", "-restart 1"},
    {"progressive with restarts", "-progressive -restart 1"},
    {"optimized grey", "-optimize -grayscale"},
};

TEST_F(JpegFiles, CompleteImagesBehindGarbageAreFoundInBothModes) {
    for (const CjpegCase& c : kCjpegCases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> jpeg = Make(c.Options);
        // Make reports a failed cjpeg but still returns, so this stops the test before it works on
        // an empty or stunted file.
        ASSERT_GT(jpeg.size(), 100u);
        // The FF 00 pair tests the search for the start: an FF that isn't followed by D8 must not
        // count. The three bytes are also why the image is expected at offset 3.
        std::vector<uint8_t> bytes = {0x12, 0xFF, 0x00};
        bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
        bytes.insert(bytes.end(), {0xAA, 0xBB});  // whatever follows the image is not read
        for (TZkJpegIntegrity mode : {zkjiFast, zkjiFull}) {
            // The check moves the stream position, so each mode gets a stream of its own.
            TMemoryStream stream = StreamOf(bytes);
            int64_t start = -1, length = -1;
            EXPECT_TRUE(CheckJpegIntegrity(stream, start, length, mode)) << "mode " << int(mode);
            EXPECT_EQ(start, 3);
            EXPECT_EQ(length, int64_t(jpeg.size()));
            // A complete image leaves the stream directly behind its end marker, here in front of
            // AA BB. Reading on to the next image depends on this.
            EXPECT_EQ(stream.Position(), 3 + int64_t(jpeg.size()));
        }
    }
}

TEST_F(JpegFiles, TruncatedImagesAreIncomplete) {
    for (const CjpegCase& c : kCjpegCases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> jpeg = Make(c.Options);
        // head -c at a few telling places: inside the headers, mid-scan, without the last byte.
        for (size_t cut : {size_t{2}, size_t{21}, jpeg.size() / 2, jpeg.size() - 2, jpeg.size() - 1}) {
            const std::vector<uint8_t> part = Head(jpeg, cut);
            // Confirms that head delivered exactly the requested bytes, zero bytes included,
            // before the checker is blamed for a result.
            ASSERT_EQ(part.size(), cut);
            for (TZkJpegIntegrity mode : {zkjiFast, zkjiFull}) {
                TMemoryStream stream = StreamOf(part);
                int64_t start = -1, length = -1;
                EXPECT_FALSE(CheckJpegIntegrity(stream, start, length, mode)) << "cut " << cut;
                // Even the shortest cut still holds the two bytes of the start marker, so the
                // image's beginning is reported although the image is incomplete.
                EXPECT_EQ(start, 0);
                EXPECT_LE(length, int64_t(cut));
            }
        }
        // And every other prefix, in process: none of them is a complete image.
        for (size_t cut = 0; cut < jpeg.size(); ++cut) {
            // This overload takes no start or length and gives just the verdict. The loop stops
            // one byte short of the whole file, and the assertion inside it ends the test at the
            // first prefix wrongly accepted.
            TMemoryStream stream = StreamOf({jpeg.begin(), jpeg.begin() + cut});
            ASSERT_FALSE(CheckJpegIntegrity(stream, zkjiFast)) << "prefix " << cut;
        }
    }
}

TEST_F(JpegFiles, CheckOffChangesNothing) {
    TMemoryStream stream = StreamOf(Make(""));
    // A position other than 0 and the odd values 77 and 88 make a rewind or an overwritten output
    // visible. The false result in this mode means that nothing was checked, not that the image is
    // damaged.
    stream.SetPosition(5);
    int64_t start = 77, length = 88;
    EXPECT_FALSE(CheckJpegIntegrity(stream, start, length, zkjiNone));
    EXPECT_EQ(start, 77);
    EXPECT_EQ(length, 88);
    EXPECT_EQ(stream.Position(), 5);
}

TEST_F(JpegFiles, CheckStartsAtTheStreamPosition) {
    // Two images back to back: checking twice walks through both.
    const std::vector<uint8_t> a = Make("-quality 50"), b = Make("-progressive");
    std::vector<uint8_t> bytes = a;
    bytes.insert(bytes.end(), b.begin(), b.end());
    TMemoryStream stream = StreamOf(bytes);
    int64_t start = 0, length = 0;
    ASSERT_TRUE(CheckJpegIntegrity(stream, start, length, zkjiFull));
    EXPECT_EQ(length, int64_t(a.size()));
    // No repositioning in between: the second call picks up where the first one stopped. The start
    // it reports is an offset in the whole stream, so it equals the size of the first image, not
    // 0.
    ASSERT_TRUE(CheckJpegIntegrity(stream, start, length, zkjiFull));
    EXPECT_EQ(start, int64_t(a.size()));
    EXPECT_EQ(length, int64_t(b.size()));
    // With nothing left to read, the start is the end of the stream and the length is 0, which
    // lets a caller tell this from a cut image.
    EXPECT_FALSE(CheckJpegIntegrity(stream, start, length, zkjiFull));
    EXPECT_EQ(start, int64_t(bytes.size()));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(stream.Position(), int64_t(bytes.size()));
}

// Byte surgery on a real file: each case changes it and says what each mode must answer.
struct DamageCase {
    const char* Name;
    // Gets the intact file and returns the changed bytes. The lambdas take their argument by
    // value, so one case can't damage the input of the next.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> Change;
    bool FastComplete;
    bool FullComplete;
};

// Index of the first marker FF Code after the start-of-image.
size_t FindMarker(const std::vector<uint8_t>& Jpeg, uint8_t Code) {
    // A plain byte search that doesn't step from segment to segment, starting behind the two bytes
    // of the start marker. Callers use the result as an index without testing for npos, so the
    // marker has to be present: DD, for example, needs a file made with a restart interval.
    for (size_t i = 2; i + 1 < Jpeg.size(); ++i)
        if (Jpeg[i] == 0xFF && Jpeg[i + 1] == Code) return i;
    return std::string::npos;
}

// Works on its own copy. The new bytes go in front of the byte at index At, so At = 2 places them
// right behind the start marker and size - 2 right before the end marker.
std::vector<uint8_t> Insert(std::vector<uint8_t> Jpeg, size_t At, std::vector<uint8_t> Bytes) {
    Jpeg.insert(Jpeg.begin() + static_cast<std::ptrdiff_t>(At), Bytes.begin(), Bytes.end());
    return Jpeg;
}

TEST_F(JpegFiles, DamagedAndUnusualStreams) {
    const std::vector<uint8_t> jpeg = Make("-restart 1");
    const std::vector<uint8_t> other = Make("-quality 40");
    const DamageCase cases[] = {
        {"fill bytes before a table and before the end",
         [](auto J) {
             // The stream then ends in FF FF FF FF D9, and the first table begins with FF FF FF
             // DB. JPEG allows extra FF bytes in front of a marker, so both modes must accept
             // them, and they count towards the image's length.
             J = Insert(J, J.size() - 2, {0xFF, 0xFF, 0xFF});
             return Insert(J, FindMarker(J, 0xDB), {0xFF, 0xFF});
         },
         true, true},
        {"segment length 0",
         [](auto J) {
             // A segment's length includes its own two bytes, so 2 is the smallest possible value.
             // With 0, or 1 in the next case, there is no valid place for the following marker.
             return Insert(J, 2, {0xFF, 0xE5, 0x00, 0x00});
         },
         false, false},
        {"segment length 1",
         [](auto J) {
             return Insert(J, 2, {0xFF, 0xE5, 0x00, 0x01});
         },
         false, false},
        {"segment longer than the stream",
         [](auto J) {
             // The length says 65520 bytes, far more than this small image holds, so skipping the
             // segment would run past the end.
             return Insert(J, 2, {0xFF, 0xE5, 0xFF, 0xF0});
         },
         false, false},
        {"marker inside a segment",
         [](auto J) {
             // Length 6 covers the two length bytes and the payload 1, FF, 12, 2. The fast mode is
             // expected to jump over the payload by its length, while the full mode must notice FF
             // 12 inside it and refuse.
             return Insert(J, 2, {0xFF, 0xE5, 0x00, 0x06, 1, 0xFF, 0x12, 2});
         },
         true, false},
        {"stuffed FF inside a segment",
         [](auto J) {
             // The same segment with FF 00 in place of FF 12: the zero marks the FF as data, so
             // the full mode has to accept it as well.
             return Insert(J, 2, {0xFF, 0xE5, 0x00, 0x06, 1, 0xFF, 0x00, 2});
         },
         true, true},
        {"no marker where one belongs",
         [](auto J) {
             // The FF that introduces the first quantisation table becomes 7F, so the segment
             // before it ends where no marker follows.
             J[FindMarker(J, 0xDB)] = 0x7F;
             return J;
         },
         false, false},
        {"cut restart-interval segment",
         [](auto J) {
             // Keeps FF DD and the two length bytes but drops the interval value, so the stream
             // ends within the segment.
             J.resize(FindMarker(J, 0xDD) + 4);
             return J;
         },
         false, false},
        {"new image begins before the end marker",
         [&other](auto J) {
             // Removes the FF D9, so the scan data run straight into the start marker of the other
             // image. The end marker of that second image must not complete the first.
             J.resize(J.size() - 2);
             J.insert(J.end(), other.begin(), other.end());
             return J;
         },
         false, false},
        {"no start marker at all",
         [](auto J) {
             J[0] = 0x00;
             return J;
         },
         false, false},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> bytes = c.Change(jpeg);
        for (TZkJpegIntegrity mode : {zkjiFast, zkjiFull}) {
            TMemoryStream stream = StreamOf(bytes);
            int64_t start = -1, length = -1;
            const bool complete = CheckJpegIntegrity(stream, start, length, mode);
            EXPECT_EQ(complete, mode == zkjiFast ? c.FastComplete : c.FullComplete) << "mode " << int(mode);
            if (complete) {
                // The changes that leave an image complete keep it starting at offset 0 and ending
                // with its end marker, inserted bytes included, so its length is the whole stream.
                EXPECT_EQ(length, int64_t(bytes.size()));
            }
            // For incomplete streams just the bounds are fixed. As length begins at -1, this also
            // shows that the call set it.
            EXPECT_GE(length, 0);
            EXPECT_LE(start + length, int64_t(bytes.size()));
        }
    }
    // The damaged-then-appended stream still holds the second image, found by the next call.
    std::vector<uint8_t> joined(jpeg.begin(), jpeg.end() - 2);
    joined.insert(joined.end(), other.begin(), other.end());
    TMemoryStream stream = StreamOf(joined);
    int64_t start = 0, length = 0;
    EXPECT_FALSE(CheckJpegIntegrity(stream, start, length, zkjiFast));
    // Moving two bytes past the reported start steps over the first image's start marker. Without
    // it the next call would begin with the same cut image again; with it the search goes on to
    // the following FF D8.
    stream.SetPosition(start + 2);
    EXPECT_TRUE(CheckJpegIntegrity(stream, start, length, zkjiFast));
    // The first image lost its two end marker bytes, so the second begins at its original size
    // minus 2.
    EXPECT_EQ(start, int64_t(jpeg.size() - 2));
    EXPECT_EQ(length, int64_t(other.size()));
}

TEST_F(JpegFiles, CheckJpegCountsImagesAcrossBuffers) {
    const std::vector<uint8_t> jpeg = Make("-progressive");
    // Every split of one image into two buffers counts it once, in the buffer that holds the
    // D9 of its end marker (the FF may end the first buffer).
    for (size_t split = 0; split <= jpeg.size(); ++split) {
        // These three variables carry the state from one buffer to the next: the last byte seen,
        // whether an image is open, and whether a start marker is awaited. They are set up afresh
        // for each split.
        uint8_t last = 0;
        bool inImage = false, waitStart = true;
        const int32_t first = CheckJPEG(jpeg.data(), int32_t(split), last, inImage, waitStart);
        // Split 1 separates the FF and D8 of the start marker, and the split at size - 1 the FF
        // and D9 of the end marker. Both pairs are recognised just because last still holds the FF
        // of the first buffer. The outermost splits pass a length of 0.
        const int32_t second = CheckJPEG(jpeg.data() + split, int32_t(jpeg.size() - split), last, inImage, waitStart);
        ASSERT_EQ(first, split == jpeg.size() ? 1 : 0) << "split " << split;
        ASSERT_EQ(second, split == jpeg.size() ? 0 : 1) << "split " << split;
        // After a whole image the flags are back at their starting values, so the same variables
        // can go on to the next one.
        ASSERT_FALSE(inImage);
        ASSERT_TRUE(waitStart);
    }
    // Three images with noise around them in one buffer; an empty buffer changes nothing.
    std::vector<uint8_t> three = {0xFF, 0x01};
    for (int i = 0; i < 3; ++i) {
        three.insert(three.end(), jpeg.begin(), jpeg.end());
        three.push_back(0x55);
    }
    // A value that doesn't end a buffer here, so that the empty call below would show if it
    // touched last.
    uint8_t last = 0x42;
    bool inImage = false, waitStart = true;
    EXPECT_EQ(CheckJPEG(three.data(), 0, last, inImage, waitStart), 0);
    EXPECT_EQ(last, 0x42);
    // The same variables continue from the empty call. The FF 01 in front and the 55 after each
    // image must neither open nor count one, and the final 55 is what remains in last.
    EXPECT_EQ(CheckJPEG(three.data(), int32_t(three.size()), last, inImage, waitStart), 3);
    EXPECT_EQ(last, 0x55);
    // Half an image leaves the state inside it.
    EXPECT_EQ(CheckJPEG(jpeg.data(), int32_t(jpeg.size() / 2), last, inImage, waitStart), 0);
    EXPECT_TRUE(inImage);
    EXPECT_FALSE(waitStart);
}

// ---- MJPEG file writer ------------------------------------------------------------------------

// The bytes of every quantisation-table segment, in order.
std::vector<uint8_t> QuantTables(const std::vector<uint8_t>& Jpeg) {
    std::vector<uint8_t> tables;
    // Walks the header segments from behind the start marker. It has to stop at FF DA, because the
    // entropy-coded data after it have no length to step by; a byte other than FF where a marker
    // belongs ends the walk as well.
    for (size_t i = 2; i + 4 <= Jpeg.size() && Jpeg[i] == 0xFF && Jpeg[i + 1] != 0xDA;) {
        // The length is big-endian and counts its own two bytes but not the marker, hence the step
        // of 2 + length. A segment with one 8-bit table has 00 43, which is 67, and the next
        // marker follows 69 bytes on.
        const size_t length = (size_t(Jpeg[i + 2]) << 8) | Jpeg[i + 3];
        // Whole segments are copied, marker and length included, so a comparison also covers how
        // the tables are grouped, not just their values.
        if (Jpeg[i + 1] == 0xDB && i + 2 + length <= Jpeg.size())
            tables.insert(tables.end(), Jpeg.begin() + std::ptrdiff_t(i),
                          Jpeg.begin() + std::ptrdiff_t(i + 2 + length));
        i += 2 + length;
    }
    return tables;
}

TEST(MjpegFile, FfprobeReadsEveryWrittenFrame) {
    if (!HaveTool("ffprobe") || !HaveTool("djpeg")) GTEST_SKIP() << "ffprobe or djpeg is not installed";
    ScratchDir dir;
    const std::string file = dir.File("rec.mjpg");
    constexpr int kFrames = 7;
    std::vector<TZkMBitmap> frames;
    // The seed is the frame number, so a lost, repeated or swapped frame would fail the picture
    // comparison below.
    for (int i = 0; i < kFrames; ++i) frames.push_back(MakePicture(80, 60, i));
    {
        // The inner block ends the stream's lifetime before the outside programs open the file.
        TFileStream out(file, fmCreate);
        for (const TZkMBitmap& frame : frames) ASSERT_TRUE(SaveToStreamMJPEG_(out, frame));
    }

    // Counting makes ffprobe read the frames instead of trusting a header. It prints the fields in
    // its own order, width and height before the count, whatever order the option names them in.
    EXPECT_EQ(Output("ffprobe -v error -f mpjpeg -count_frames -show_entries stream=nb_read_frames,width,height "
                     "-of csv=p=0 " +
                     file),
              "80,60," + std::to_string(kFrames) + "\n");
    // ffmpeg decodes all of them too.
    const std::string md5 = Output("ffmpeg -v error -f mpjpeg -i " + file + " -f framemd5 -");
    size_t decoded = 0;
    // framemd5 prints a line per decoded frame that begins with the stream number 0; its header
    // lines begin with a # and aren't counted.
    for (size_t at = md5.find("\n0,"); at != std::string::npos; at = md5.find("\n0,", at + 1)) ++decoded;
    EXPECT_EQ(decoded, size_t(kFrames));

    // Each part: the boundary line and headers exactly, then Content-length bytes of JPEG that
    // djpeg decodes to the frame's picture; the next part starts right after them.
    const std::vector<uint8_t> bytes = ReadBytes(file);
    size_t pos = 0;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        // A window of at most 80 bytes is enough: the fixed text takes 30 bytes before the number
        // and 30 after it, which leaves 20 for the digits. The minimum keeps the range inside the
        // file at the last parts.
        const std::string rest(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), pos + 80)));
        const std::string lead = "--myboundary\r\nContent-length: ";
        ASSERT_EQ(rest.compare(0, lead.size(), lead), 0);
        // Positions in rest count from pos, so lengthEnd has to be added to pos below before it
        // can serve as a file offset.
        const size_t lengthEnd = rest.find("\r\n", lead.size());
        ASSERT_NE(lengthEnd, std::string::npos);
        const size_t length = std::stoul(rest.substr(lead.size(), lengthEnd - lead.size()));
        const std::string tail = "\r\nContent-type: image/jpeg\r\n\r\n";
        ASSERT_EQ(rest.compare(lengthEnd, tail.size(), tail), 0);
        pos += lengthEnd + tail.size();
        // Protects the copy that follows: a length reaching past the file would make the iterator
        // range invalid.
        ASSERT_LE(pos + length, bytes.size());
        const std::vector<uint8_t> jpeg(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[length - 2], 0xFF);
        EXPECT_EQ(jpeg[length - 1], 0xD9);
        WriteBytes(dir.File("part.jpg"), jpeg);
        ASSERT_EQ(RunTool("djpeg -pnm -outfile " + dir.File("part.ppm") + " " + dir.File("part.jpg")), 0);
        const RgbImage image = ReadPpm(dir.File("part.ppm"));
        ASSERT_EQ(image.Width, 80);
        ASSERT_EQ(image.Height, 60);
        // Quality 95 on the usual scale: the same quantisation tables as cjpeg's.
        WritePpm(dir.File("part-in.ppm"), frames[size_t(i)]);
        ASSERT_EQ(RunTool("cjpeg -quality 95 -outfile " + dir.File("ref.jpg") + " " + dir.File("part-in.ppm")), 0);
        EXPECT_EQ(QuantTables(jpeg), QuantTables(ReadBytes(dir.File("ref.jpg"))));
        // Two files without tables would also compare equal, so this makes sure that the
        // comparison had something to compare.
        ASSERT_FALSE(QuantTables(jpeg).empty());
        // The decoded picture is the frame's (about 8 per channel at 4:2:0 on these hard
        // edges; the neighbouring frame's picture is 80 away).
        double error = 0;
        for (int32_t y = 0; y < 60; ++y)
            for (int32_t x = 0; x < 80; ++x) {
                // Both words have blue lowest, so the shifts 0, 8 and 16 take the same channel
                // from each. Alpha isn't visited.
                const uint32_t want = At(frames[size_t(i)], x, y), got = image.Rgb(x, y);
                for (int shift : {0, 8, 16})
                    error += std::abs(int((want >> shift) & 0xFF) - int((got >> shift) & 0xFF));
            }
        // The mean over 80 * 60 * 3 = 14400 channel values. The limit of 16 leaves room for coding
        // loss and is still far below the distance to a neighbouring frame.
        EXPECT_LT(error / (80 * 60 * 3), 16.0);
        pos += length;
    }
    EXPECT_EQ(pos, bytes.size());  // nothing after the last JPEG
}

TEST(MjpegFile, EmptyFrameWritesNothing) {
    TMemoryStream out;
    TZkMBitmap empty;
    EXPECT_FALSE(SaveToStreamMJPEG_(out, empty));
    // Size 0 shows that not even a boundary line goes out for a frame without pixels, as a part
    // without a picture would upset readers.
    EXPECT_EQ(out.Size(), 0);
}

// ---- Quarter turns ----------------------------------------------------------------------------

struct TurnCase {
    TZkRotation Rotation;
    int32_t W, H;
    // Where the new pixel (c, r) comes from in the old frame.
    std::function<void(int32_t c, int32_t r, int32_t w, int32_t h, int32_t& x, int32_t& y)> From;
    const char* ImageMagick;  // the matching convert option, or nothing
};

// Sides of different length reveal a mixed-up width and height. The 3 x 3 and 5 x 3 frames have a
// middle pixel that must stay in place, and the 1 x 5 frame turns a single column into a single
// row.
const TurnCase kTurns[] = {
    {zkrNone, 4, 2,
     [](int32_t c, int32_t r, int32_t, int32_t, int32_t& x, int32_t& y) {
         x = c;
         y = r;
     },
     nullptr},
    {zkr90, 4, 2,
     [](int32_t c, int32_t r, int32_t, int32_t h, int32_t& x, int32_t& y) {
         // Clockwise, the old left column becomes the top row, read from the bottom up. In the 4 x
         // 2 frame the new (0, 0) comes from (0, 1) and the new (1, 0) from (0, 0).
         x = r;
         y = h - 1 - c;
     },
     "-rotate 90"},
    {zkr180, 4, 2,
     [](int32_t c, int32_t r, int32_t w, int32_t h, int32_t& x, int32_t& y) {
         x = w - 1 - c;
         y = h - 1 - r;
     },
     "-rotate 180"},
    {zkr270, 4, 2,
     [](int32_t c, int32_t r, int32_t w, int32_t, int32_t& x, int32_t& y) {
         // The old right column becomes the top row, read downwards: in the 4 x 2 frame the new
         // (0, 0) comes from (3, 0).
         x = w - 1 - r;
         y = c;
     },
     "-rotate 270"},
    {zkr90, 3, 3,
     [](int32_t c, int32_t r, int32_t, int32_t h, int32_t& x, int32_t& y) {
         x = r;
         y = h - 1 - c;
     },
     "-rotate 90"},
    {zkr270, 1, 5,
     [](int32_t c, int32_t r, int32_t w, int32_t, int32_t& x, int32_t& y) {
         x = w - 1 - r;
         y = c;
     },
     "-rotate 270"},
    {zkr180, 5, 3,
     [](int32_t c, int32_t r, int32_t w, int32_t h, int32_t& x, int32_t& y) {
         x = w - 1 - c;
         y = h - 1 - r;
     },
     "-rotate 180"},
};

TEST(QuarterTurns, MoveColoursAndKeepTheArraysAlpha) {
    for (const TurnCase& t : kTurns) {
        SCOPED_TRACE("rotation " + std::to_string(t.Rotation) + " of " + std::to_string(t.W) + "x" +
                     std::to_string(t.H));
        TZkMBitmap frame;
        FillDistinct(frame, t.W, t.H);
        const TZkMBitmap old(frame);
        // Clears whatever the filling left behind, so that the flag tested below can be set by
        // RotateImg alone. A rotation of zkrNone must leave it clear.
        frame.ResetModify();
        RotateImg(frame, t.Rotation);
        const bool turned = t.Rotation == zkr90 || t.Rotation == zkr270;
        ASSERT_EQ(frame.Width(), turned ? t.H : t.W);
        ASSERT_EQ(frame.Height(), turned ? t.W : t.H);
        EXPECT_EQ(frame.ModifiedData(), t.Rotation != zkrNone);
        for (int32_t r = 0; r < frame.Height(); ++r)
            for (int32_t c = 0; c < frame.Width(); ++c) {
                int32_t x = 0, y = 0;
                t.From(c, r, t.W, t.H, x, y);
                const size_t index = size_t(r) * frame.Width() + c;
                // Colour moves with the pixel, but alpha stays at its array index. For 4 x 2
                // turned by 90, the new (1, 1) is index 3 of a frame 2 wide: alpha 103 comes from
                // the old index 3, and red 45, green 7, blue 10 from the old (1, 0).
                const uint32_t want = (old.Data()[index] & 0xFF000000u) | (At(old, x, y) & 0x00FFFFFFu);
                ASSERT_EQ(frame.Data()[index], want) << "pixel " << c << "," << r;
            }
    }
    // The 4 x 2 case in words: the new top-right pixel is the old top-left one.
    TZkMBitmap frame;
    FillDistinct(frame, 4, 2);
    // Read beforehand because Rotate90A works in place. The comparison masks alpha, which doesn't
    // move along.
    const uint32_t topLeft = At(frame, 0, 0);
    Rotate90A(frame);
    EXPECT_EQ(At(frame, 1, 0) & 0xFFFFFF, topLeft & 0xFFFFFF);
}

TEST(QuarterTurns, AgreeWithImageMagick) {
    if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    ScratchDir dir;
    for (const TurnCase& t : kTurns) {
        if (t.ImageMagick == nullptr) continue;
        SCOPED_TRACE(t.ImageMagick);
        // The minimum of 2 keeps both sides large enough for MakePicture, which divides by W - 1
        // and H - 1; the 1 x 5 case becomes 6 x 10.
        TZkMBitmap frame = MakePicture(std::max(t.W, 2) * 3, std::max(t.H, 2) * 2, t.W);
        WritePpm(dir.File("in.ppm"), frame);
        // A depth of 8 makes convert write a maximum value of 255, the one ReadPpm accepts.
        ASSERT_EQ(
            RunTool("convert " + dir.File("in.ppm") + " " + t.ImageMagick + " -depth 8 ppm:" + dir.File("out.ppm")), 0);
        const RgbImage want = ReadPpm(dir.File("out.ppm"));
        RotateImg(frame, t.Rotation);
        ASSERT_EQ(frame.Width(), want.Width);
        ASSERT_EQ(frame.Height(), want.Height);
        for (int32_t y = 0; y < want.Height; ++y)
            for (int32_t x = 0; x < want.Width; ++x)
                ASSERT_EQ(At(frame, x, y) & 0xFFFFFF, want.Rgb(x, y)) << x << "," << y;
    }
}

// ---- Brightness and contrast ------------------------------------------------------------------

TEST(BrightnessContrastTable, NeutralValuesAreTheIdentity) {
    TZkMBitmap frame(256, 2);
    for (uint32_t i = 0; i < 256; ++i) {
        // As 7 and 13 are odd, their multiples modulo 256 hit each byte value once. Each colour
        // channel therefore runs through its whole range in both rows, in a different order from
        // the others.
        frame.Data()[i] = Px(i, 255 - i, (i * 7) & 0xFF, i);
        frame.Data()[256 + i] = Px((i * 13) & 0xFF, i, 255 - i, 255 - i);
    }
    const TZkMBitmap before(frame);
    BrightnessContrast(frame, 128, 128);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(frame.Data()[i], before.Data()[i]) << i;
}

TEST(BrightnessContrastTable, Entries) {
    struct Case {
        int32_t Brightness, Contrast;
        uint32_t In, Out;
    };
    // The cases also fix the order of the two steps. For brightness 192 and contrast 256, input 0
    // first falls below the threshold to 0 and then gains (64 * 255) / 128 = 127. With the offset
    // first, 127 would still be below the threshold and end as 0. The extreme values don't fit 32
    // bits once multiplied, so they show that the arithmetic saturates instead of wrapping round.
    const Case cases[] = {
        // Contrast below neutral: (i - 128) * Contrast / 128 + 128, truncated toward zero.
        {128, 64, 0, 64},
        {128, 64, 1, 65},
        {128, 64, 255, 191},
        {128, 0, 17, 128},
        // Above neutral: (i - 128) * 128 / (256 - Contrast) + 128, clamped.
        {128, 192, 0, 0},
        {128, 192, 100, 72},
        {128, 192, 127, 126},
        {128, 192, 200, 255},
        // 256 and more: a threshold at 128, then the offset.
        {128, 256, 127, 0},
        {128, 256, 128, 255},
        {128, 1000, 3, 0},
        {192, 256, 0, 127},
        {192, 256, 200, 255},
        {64, 300, 255, 128},
        // Brightness offset (b * 255) / 128, truncated toward zero, result clamped.
        {129, 128, 10, 11},
        {127, 128, 10, 9},
        {64, 128, 200, 73},
        {0, 128, 254, 0},
        {255, 128, 0, 253},
        {256, 128, 1, 255},
        // Negative contrast inverts; values far outside the scale only saturate.
        {128, -128, 0, 255},
        {128, -128, 255, 1},
        {std::numeric_limits<int32_t>::max(), 128, 0, 255},
        {std::numeric_limits<int32_t>::min(), 128, 255, 0},
        {128, std::numeric_limits<int32_t>::min(), 200, 0},
    };
    for (const Case& c : cases) {
        TZkMBitmap frame(1, 1);
        // Equal channels let one pixel test all three colours, and the alpha 5A must come through
        // untouched.
        frame.Data()[0] = Px(c.In, c.In, c.In, 0x5A);
        BrightnessContrast(frame, c.Brightness, c.Contrast);
        EXPECT_EQ(frame.Data()[0], Px(c.Out, c.Out, c.Out, 0x5A))
            << "brightness " << c.Brightness << " contrast " << c.Contrast << " input " << c.In;
    }
}

// ---- Affine transform -------------------------------------------------------------------------

TEST(TransformBitmap, Cases) {
    // Being constexpr, these can be used in the lambdas below without a capture.
    constexpr int32_t W = 5, H = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* Name;
        // In an XFORM the new x is x * eM11 + y * eM21 + eDx and the new y is x * eM12 + y * eM22
        // + eDy, listed here as eM11, eM12, eM21, eM22, eDx, eDy. It sends old pixels to new
        // places, while From states the inverse, from new to old.
        XFORM XForm;
        // Where the new pixel (x, y) comes from; false: it stays zero.
        std::function<bool(int32_t x, int32_t y, int32_t& sx, int32_t& sy)> From;
    };
    const Case cases[] = {
        {"identity",
         {},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // Empty braces must mean the identity, so this case also relies on the default values
             // of XFORM; with zeros throughout, all pixels would fall on (0, 0).
             sx = x;
             sy = y;
             return true;
         }},
        {"shift right",
         {1, 0, 0, 1, 1, 0},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             sx = x - 1;
             sy = y;
             return x > 0;
         }},
        {"mirror",
         {-1, 0, 0, 1, W - 1, 0},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             sx = W - 1 - x;
             sy = y;
             return true;
         }},
        {"swap axes",
         {0, 1, 1, 0, 0, 0},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // On a 5 x 3 frame the old columns 3 and 4 would land in rows 3 and 4, which don't
             // exist, and nothing reaches the new columns 3 and 4. The frame keeps its size and
             // those columns stay zero.
             sx = y;
             sy = x;
             return x < H && y < H;
         }},
        // x * 0.5 rounds halves to even: 0->0, 1->0, 2->1, 3->2, 4->2; the later source wins.
        {"half width",
         {0.5f, 0, 0, 1, 0, 0},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // Indexed by the new column. Old columns 0 and 1 both land on 0, and 3 and 4 both on
             // 2; the right one of each pair stays, which depends on the columns being visited
             // from left to right.
             const int32_t from[] = {1, 2, 4, -1, -1};
             sx = from[x];
             sy = y;
             return sx >= 0;
         }},
        {"huge factor",
         {1e30f, 0, 0, 1, 0, 0},
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // Column 0 stays at 0 whatever the factor. The other targets lie far beyond the
             // integer range and must be dropped before they are converted to one.
             sx = 0;
             sy = y;
             return x == 0;
         }},
        {"not a number", {nan, 0, 0, 1, 0, 0}, [](int32_t, int32_t, int32_t&, int32_t&) { return false; }},
        {"infinite shift", {1, 0, 0, 1, 0, -inf}, [](int32_t, int32_t, int32_t&, int32_t&) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkMBitmap frame;
        FillDistinct(frame, W, H);
        const TZkMBitmap old(frame);
        TransformBitmap(frame, c.XForm);
        ASSERT_EQ(frame.Width(), W);
        ASSERT_EQ(frame.Height(), H);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                int32_t sx = 0, sy = 0;
                // Pixels that receive nothing are zero in all four bytes, alpha included.
                const uint32_t want = c.From(x, y, sx, sy) ? At(old, sx, sy) : 0;
                EXPECT_EQ(At(frame, x, y), want) << x << "," << y;
            }
    }
    TZkMBitmap empty;
    TransformBitmap(empty, {});
    EXPECT_TRUE(empty.IsEmpty());
}

// ---- Free rotation of a class-library bitmap --------------------------------------------------

void FillBitmap(TBitmap& Bitmap, int32_t W, int32_t H, TPixelFormat Format) {
    // TColor holds red in its lowest byte, the reverse of the pixel words made by Px. Pixel (1, 1)
    // gets red 37, green 63 and blue 11, which the last test of the file expects again.
    Bitmap.SetPixelFormat(Format);
    Bitmap.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            Bitmap.SetPixelColor(x, y, TColor((x * 30 + 7) | ((y * 60 + 3) << 8) | ((x * y * 11) << 16)));
}

TEST(RotateBitmap, QuarterTurnsAreExactInEitherDirection) {
    constexpr int32_t W = 5, H = 3;
    struct Case {
        double Angle;
        int32_t Quarters;  // clockwise
    };
    // Positive angles turn clockwise, and full turns and signs must cancel out: -270 and 450 are
    // both one quarter clockwise.
    const Case cases[] = {{0, 0},   {360, 0}, {-720, 0}, {90, 1},  {-270, 1},
                          {450, 1}, {180, 2}, {-180, 2}, {270, 3}, {-90, 3}};
    TBitmap original;
    FillBitmap(original, W, H, pf24bit);
    for (const Case& c : cases) {
        SCOPED_TRACE("angle " + std::to_string(c.Angle));
        TBitmap bitmap;
        FillBitmap(bitmap, W, H, pf32bit);
        // The bitmap starts as 32 bit and must come back as 24 bit, even for angle 0. An exact
        // turn fills its whole box, so the red background must not show up.
        RotateBitmap(bitmap, c.Angle, clRed);
        EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
        const bool turned = c.Quarters % 2 == 1;
        ASSERT_EQ(bitmap.Width(), turned ? H : W);
        ASSERT_EQ(bitmap.Height(), turned ? W : H);
        for (int32_t r = 0; r < bitmap.Height(); ++r)
            for (int32_t col = 0; col < bitmap.Width(); ++col) {
                int32_t x = col, y = r;
                if (c.Quarters == 1) {
                    x = r;
                    y = H - 1 - col;
                }
                if (c.Quarters == 2) {
                    x = W - 1 - col;
                    y = H - 1 - r;
                }
                if (c.Quarters == 3) {
                    x = W - 1 - r;
                    y = col;
                }
                ASSERT_EQ(bitmap.GetPixelColor(col, r), original.GetPixelColor(x, y)) << col << "," << r;
            }
    }
}

TEST(RotateBitmap, FreeAnglesTurnTheSameWayIntoTheBoundingBox) {
    // A hair off 90 degrees the inverse mapping lands on the same pixels as the exact turn.
    for (double angle : {90.0001, -89.9999, 179.9999}) {
        SCOPED_TRACE(angle);
        TBitmap exact, free;
        FillBitmap(exact, 9, 6, pf24bit);
        FillBitmap(free, 9, 6, pf24bit);
        // Rounds to the nearest quarter, so -89.9999 becomes -90 and 179.9999 becomes 180, giving
        // the exact turn to compare with.
        RotateBitmap(exact, std::round(angle / 90) * 90, clWhite);
        RotateBitmap(free, angle, clWhite);
        // The box must be rounded, not enlarged: at 90.0001 degrees a 9 x 6 image measures about
        // 6.00002 across, and rounding up would make that 7.
        ASSERT_EQ(free.Width(), exact.Width());
        ASSERT_EQ(free.Height(), exact.Height());
        for (int32_t y = 0; y < exact.Height(); ++y)
            for (int32_t x = 0; x < exact.Width(); ++x) ASSERT_EQ(free.GetPixelColor(x, y), exact.GetPixelColor(x, y));
    }
    // 45 degrees: the bounding box of a 20 x 10 image is round(30 / sqrt 2) = 21 square; its
    // corners are background, its centre is the image's centre.
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    bitmap.SetSize(20, 10);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 20; ++x) bitmap.SetPixelColor(x, y, x < 10 ? clBlue : clLime);
    RotateBitmap(bitmap, 45, clYellow);
    ASSERT_EQ(bitmap.Width(), 21);
    ASSERT_EQ(bitmap.Height(), 21);
    for (TPoint corner : {Point(0, 0), Point(20, 0), Point(0, 20), Point(20, 20)})
        EXPECT_EQ(bitmap.GetPixelColor(corner.X, corner.Y), clYellow);
    // Clockwise: the left (blue) half moves up, the right (green) half down.
    EXPECT_EQ(bitmap.GetPixelColor(8, 7), clBlue);
    // Tells the direction of the turn. The point lies 2 right of and 3 below the centre (10, 10).
    // Undoing a clockwise turn puts it (2 + 3) / sqrt 2, about 3.5 columns, right of the image's
    // centre, in the green half; undoing the opposite turn would give about -0.7, in the blue
    // half.
    EXPECT_EQ(bitmap.GetPixelColor(12, 13), clLime);
}

TEST(RotateBitmap, NonFiniteAngleIsRefused) {
    for (double angle : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        TBitmap bitmap;
        FillBitmap(bitmap, 4, 3, pf32bit);
        EXPECT_THROW(RotateBitmap(bitmap, angle, clBlack), EConvertError);
        // The format still being 32 bit shows that the angle is refused before the conversion to
        // 24 bit, so the caller's bitmap survives the exception unchanged.
        EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
        EXPECT_EQ(bitmap.Width(), 4);
    }
}

// ---- Lens correction --------------------------------------------------------------------------

TEST(CorrectDistortion, Cases) {
    constexpr int32_t N = 9;  // centre (4, 4), scale 4.5
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* Name;
        // D is the linear term, so R(r) = D * r in the finite cases, where the other three are 0.
        double A, B, C, D;
        std::function<bool(int32_t x, int32_t y, int32_t& sx, int32_t& sy)> From;  // false: unchanged
    };
    const Case cases[] = {
        {"identity", 0, 0, 0, 1, [](int32_t, int32_t, int32_t&, int32_t&) { return false; }},
        // R(r) = 0 everywhere: no factor, every pixel keeps its value.
        {"all zero", 0, 0, 0, 0, [](int32_t, int32_t, int32_t&, int32_t&) { return false; }},
        {"not a number", nan, 0, 0, 1, [](int32_t, int32_t, int32_t&, int32_t&) { return false; }},
        // R = 2r: each pixel takes the one halfway to the centre, rounded halves to even.
        {"zoom in", 0, 0, 0, 2,
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // Has to round ties as the function does; a plain cast would turn 3.5 into 3 instead
             // of 4.
             sx = int32_t(std::nearbyint((x - 4) * 0.5 + 4));
             sy = int32_t(std::nearbyint((y - 4) * 0.5 + 4));
             return true;
         }},
        // R = r / 2: sources twice as far out; those outside leave the pixel alone.
        {"zoom out", 0, 0, 0, 0.5,
         [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
             // Columns 2 to 6 find a source, from 0 to 8, while column 1 would need -2 and column
             // 7 would need 10. So the inner 5 x 5 pixels change and the border keeps its values,
             // unlike TransformBitmap, which leaves zeros.
             sx = (x - 4) * 2 + 4;
             sy = (y - 4) * 2 + 4;
             return sx >= 0 && sx < N && sy >= 0 && sy < N;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkMBitmap frame;
        FillDistinct(frame, N, N);
        // Sources are looked up in the old frame, because they may have changed themselves: when
        // zooming in, (8, 8) takes (6, 6), which in turn takes (5, 5).
        const TZkMBitmap old(frame);
        CorrectDistortion(frame, c.A, c.B, c.C, c.D);
        for (int32_t y = 0; y < N; ++y)
            for (int32_t x = 0; x < N; ++x) {
                int32_t sx = x, sy = y;
                // From may have stored a source outside the frame before returning false, such as
                // -4 for column 0 when zooming out, so both coordinates are reset before At uses
                // them.
                if (!c.From(x, y, sx, sy)) sx = x, sy = y;
                // The whole word is compared, so here alpha travels with the colour, unlike in the
                // quarter turns.
                EXPECT_EQ(At(frame, x, y), At(old, sx, sy)) << x << "," << y;
            }
    }
    // Spot checks of the rounding in the zoom-in case: (1, 0) takes 2.5 -> 2, (3, 0) 3.5 -> 4.
    TZkMBitmap frame;
    FillDistinct(frame, N, N);
    const TZkMBitmap old(frame);
    CorrectDistortion(frame, 0, 0, 0, 2);
    EXPECT_EQ(At(frame, 1, 0), At(old, 2, 2));
    EXPECT_EQ(At(frame, 3, 0), At(old, 4, 2));
    TZkMBitmap empty;
    CorrectDistortion(empty, 0, 0, 0, 1);
    EXPECT_TRUE(empty.IsEmpty());
}

// ---- Bitmap helpers ---------------------------------------------------------------------------

TEST(AssignImageToImage, SizeFormatAndPixels) {
    for (bool same : {false, true}) {
        SCOPED_TRACE(same ? "same format" : "own format");
        TBitmap source, dest;
        FillBitmap(source, 3, 2, pf32bit);
        // The target starts with another size and another format, so that a step left out by the
        // copy would show. The flag decides whether it takes over the source's format or keeps its
        // own.
        FillBitmap(dest, 5, 5, pf24bit);
        AssignImageToImage(source, dest, same);
        ASSERT_EQ(dest.Width(), 3);
        ASSERT_EQ(dest.Height(), 2);
        EXPECT_EQ(dest.PixelFormat(), same ? pf32bit : pf24bit);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(dest.GetPixelColor(x, y), source.GetPixelColor(x, y));
    }
    TBitmap bitmap;
    FillBitmap(bitmap, 2, 2, pf24bit);
    ConvertBitmapTo32Bit(bitmap);
    EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
    ConvertBitmapTo24Bit(bitmap);
    EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
    // The colour set by FillBitmap at (1, 1) has to survive the way to 32 bit and back.
    EXPECT_EQ(bitmap.GetPixelColor(1, 1), TColor(37 | (63 << 8) | (11 << 16)));
}

}  // namespace
}  // namespace orbusta
