// WAV headers: the records made from a format, files we write as sox and ffprobe read them,
// files sox and ffmpeg make read back with their samples, and headers that lie.
#include "audio/MZkWavFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;

// A file that can't be opened gives an empty vector rather than an error, so callers detect a
// missing file by its size.
std::vector<uint8_t> ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Tool output ends in a newline, which would spoil an exact comparison. Leading spaces are kept,
// and a string of nothing but these characters comes back empty.
std::string Trim(std::string S) {
    while (!S.empty() && (S.back() == '\n' || S.back() == '\r' || S.back() == ' ')) S.pop_back();
    return S;
}

// A tool the test needs: its absence fails the test with the package to install.
void RequireTool(const std::string& Tool, const std::string& Package) {
    // The shell's "command -v" prints the tool's path, or nothing when there is no such tool, so
    // empty output means absent. The fatal assertion needs a function that returns void.
    ASSERT_NE(Trim(CommandOutput("command -v " + Tool)), "")
        << Tool << " is not installed (Debian package " << Package << "; scripts/setup.sh installs it)";
}

// Writing leaves the position at the end, so the stream is rewound before it is handed over;
// otherwise a reader would find no bytes left.
TMemoryStream StreamOf(const std::vector<uint8_t>& Bytes) {
    TMemoryStream s;
    s.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    s.SetPosition(0);
    return s;
}

// Sizes follow from the format: block size = channels * bits / 8, data length = count * block
// size, and the RIFF length is 36 more, the 44 header bytes less the 8 of the RIFF id and length
// themselves.
TEST(MZkWavFile, CreateWaveHeaderFillsTheRecords) {
    TWaveHeader w;
    TDataHeader d;
    CreateWaveHeader(8000, 8000, 8, 1, w, d);
    EXPECT_EQ(d.DataLen, 8000u);
    EXPECT_EQ(w.RiffLen, 8036u);
    EXPECT_EQ(w.BytesPerSec, 8000u);
    EXPECT_EQ(w.align, 1);
    // The count is in frames, not single samples: 100 frames * 2 channels * 2 bytes = 400 data
    // bytes, and 44100 * 4 = 176400 bytes per second. The records are reused, so values left from
    // the first call would show here.
    CreateWaveHeader(100, 44100, 16, 2, w, d);
    EXPECT_EQ(d.DataLen, 400u);
    EXPECT_EQ(w.RiffLen, 436u);
    EXPECT_EQ(w.BytesPerSec, 176400u);
    EXPECT_EQ(w.align, 4);
    EXPECT_EQ(w.InfoLen, 16u);
    EXPECT_EQ(w.WaveType, 1);
    // The ids are four characters with no terminating zero, so each string is built with an
    // explicit length. The format id ends in a space.
    EXPECT_EQ(std::string(w.idRiff, 4) + std::string(w.idWave, 4) + std::string(w.idFmt, 4) + std::string(d.idData, 4),
              "RIFFWAVEfmt data");

    struct Bad {
        int32_t Count, Rate, Bits, Channels;
    };
    // The last one: more sample bytes than a 32-bit RIFF size can hold.
    const Bad bad[] = {{10, 8000, 24, 1}, {10, 8000, 8, 3}, {-1, 8000, 8, 1},
                       {10, 0, 8, 1},     {10, 8000, 8, 0}, {INT32_MAX, 48000, 16, 2}};
    // One argument is out of range per entry: bits, channels, a negative count, a zero rate, zero
    // channels. In the last, INT32_MAX * 4 is about 8.6 billion bytes, against a 32-bit limit of
    // about 4.29 billion.
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::Message() << b.Count << " " << b.Rate << " " << b.Bits << " " << b.Channels);
        try {
            CreateWaveHeader(b.Count, b.Rate, b.Bits, b.Channels, w, d);
            // Reached only when the call did not throw. The failure is not fatal, so the remaining
            // entries still run.
            ADD_FAILURE() << "no error";
        } catch (const EZkMediaError& e) {
            EXPECT_STREQ(e.what(), "Wrong parameters");
        }
    }
}

TEST(MZkWavFile, FilesWeWriteReadInSoxAndFfprobe) {
    RequireTool("soxi", "sox");
    RequireTool("ffprobe", "ffmpeg");
    test::TTempFolder dir("orbusta-wav-");
    ASSERT_NE(dir.Path(), "");
    struct Case {
        int32_t Frames, Rate, Bits, Channels;
        const char* Duration;  // as ffprobe prints it
    };
    // The duration is frames / rate, for example 24000 / 48000 = 0.5 s; ffprobe prints it with six
    // decimals, so it is compared as text.
    const Case cases[] = {
        {8000, 8000, 8, 1, "1.000000"}, {24000, 48000, 16, 2, "0.500000"}, {11025, 22050, 16, 1, "0.500000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rate << " Hz " << c.Bits << " bits " << c.Channels << " ch");
        const std::string path = dir.Path() + "/out.wav";
        std::vector<std::pair<int32_t, int32_t>> asked;
        {
            // The stream has a block of its own so that the file is closed before ReadAll and the
            // tools open it by name.
            TFileStream f(path, fmCreate);
            SaveSound(f, c.Frames, c.Rate, c.Bits, c.Channels, [&](int32_t ch, int32_t i, void* buf) {
                // The first two frames are enough to show the order of the calls; recording them
                // all would keep tens of thousands of pairs.
                if (i < 2) asked.emplace_back(ch, i);
                // The callback fills one sample of one channel, Bits / 8 bytes. The mask keeps the
                // byte within 0 to 127: frame 200 of channel 1 gives 201 & 0x7F = 73, written
                // twice for a 16-bit sample.
                std::memset(buf, static_cast<int>((i + ch) & 0x7F), static_cast<size_t>(c.Bits / 8));
            });
        }
        // Channel 0 then channel 1 for every frame.
        if (c.Channels == 2) {
            EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
        }
        // 44 header bytes and then the samples with nothing after them: the 16-bit stereo case
        // gives 44 + 24000 * 2 * 2 = 96044.
        EXPECT_EQ(ReadAll(path).size(), 44u + static_cast<size_t>(c.Frames) * c.Channels * c.Bits / 8);
        EXPECT_EQ(Trim(CommandOutput("soxi -r '" + path + "'")), std::to_string(c.Rate));
        EXPECT_EQ(Trim(CommandOutput("soxi -b '" + path + "'")), std::to_string(c.Bits));
        EXPECT_EQ(Trim(CommandOutput("soxi -c '" + path + "'")), std::to_string(c.Channels));
        // soxi counts samples per channel, which is the number of frames, so the channel count
        // does not enter here.
        EXPECT_EQ(Trim(CommandOutput("soxi -s '" + path + "'")), std::to_string(c.Frames));
        std::ostringstream expected;
        // ffprobe prints the fields in its own order, whatever the order asked for, and this line
        // has to match that order.
        expected << c.Rate << "," << c.Channels << "," << c.Bits << "," << c.Duration;
        EXPECT_EQ(
            Trim(CommandOutput("ffprobe -v error -show_entries stream=sample_rate,channels,bits_per_sample,duration "
                               "-of csv=p=0 '" +
                               path + "'")),
            expected.str());
    }
}

TEST(MZkWavFile, FilesSoxMakesReadBackWithTheirSamples) {
    RequireTool("sox", "sox");
    test::TTempFolder dir("orbusta-wav-");
    ASSERT_NE(dir.Path(), "");
    for (int bits : {8, 16})
        for (int channels : {1, 2})
            for (int rate : {8000, 11025, 22050, 44100, 48000}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz " << bits << " bits " << channels << " ch");
                const std::string wav = dir.Path() + "/in.wav", raw = dir.Path() + "/in.raw";
                CommandOutput("sox -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) + " -c " +
                              std::to_string(channels) + " '" + wav + "' synth 0.05 sine 440 sine 660 vol 0.8");
                // The raw file has the same encoding without a header, so its bytes are what the
                // data chunk should hold. It serves as the reference that does not depend on our
                // reader.
                CommandOutput("sox '" + wav + "' -t raw '" + raw + "'");
                const std::vector<uint8_t> samples = ReadAll(raw);
                ASSERT_FALSE(samples.empty()) << "sox made no file";
                TFileStream f(wav, fmOpenRead | fmShareDenyNone);
                // Start values that no good header yields, so an output the reader fails to set is
                // caught below.
                int32_t count = -1, sps = -1;
                int16_t b = -1, ch = -1;
                ReadWaveHeader(f, count, sps, b, ch);
                EXPECT_EQ(sps, rate);
                EXPECT_EQ(b, bits);
                EXPECT_EQ(ch, channels);
                // The count is in frames: 0.05 s at 48000 Hz is 2400 frames, or 9600 bytes in
                // 16-bit stereo. A mismatch ends the test, since the comparison after it would
                // mean nothing.
                ASSERT_EQ(static_cast<size_t>(count) * channels * bits / 8, samples.size());
                std::vector<uint8_t> ours(samples.size());
                // Reads on from where ReadWaveHeader left the stream, which must be the first
                // sample byte; a header parsed correctly but left at another position fails the
                // comparison.
                f.ReadBuffer(ours.data(), static_cast<int64_t>(ours.size()));
                EXPECT_EQ(ours, samples);
            }
}

TEST(MZkWavFile, ExtraChunksAndFormats) {
    RequireTool("sox", "sox");
    RequireTool("ffmpeg", "ffmpeg");
    test::TTempFolder dir("orbusta-wav-");
    ASSERT_NE(dir.Path(), "");
    int32_t count = 0, sps = 0;
    int16_t bits = 0, ch = 0;
    // ffmpeg writes a LIST chunk between the format and the data chunk.
    const std::string listed = dir.Path() + "/listed.wav";
    // FFmpeg writes 16-bit samples to WAV by default, and the source is mono: 0.25 s * 8000 Hz =
    // 2000 frames, 4000 bytes.
    CommandOutput("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.25 -metadata title=x '" +
                  listed + "'");
    {
        TFileStream f(listed, fmOpenRead);
        ReadWaveHeader(f, count, sps, bits, ch);
        EXPECT_EQ(count, 2000);
        // The samples run to the end of the file, so this holds only if the reader skipped the
        // LIST chunk and stopped right after the data chunk's head.
        EXPECT_EQ(f.Position() + 4000, f.Size());
    }
    // Float samples (format tag 3 in an 18-byte format chunk) are refused.
    const std::string flt = dir.Path() + "/float.wav";
    CommandOutput("sox -n -r 8000 -b 32 -e floating-point -c 1 '" + flt + "' synth 0.01 sine 440");
    TFileStream f(flt, fmOpenRead);
    try {
        ReadWaveHeader(f, count, sps, bits, ch);
        ADD_FAILURE() << "float samples were taken";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "Unknown WAV format");
    }
    // A refused header puts the stream back where the call found it, so a caller can try another
    // format on it.
    EXPECT_EQ(f.Position(), 0);
}

// A header built by hand: format chunk of FmtLen bytes, then the given chunks.
struct HandHeader {
    // The defaults describe valid 16-bit mono at 8000 Hz. Align is not derived from Channels and
    // Bits: a case that changes those sets it too, unless the mismatch is what it tests.
    uint16_t Tag = 1, Channels = 1, Align = 2, Bits = 16;
    uint32_t Rate = 8000, FmtLen = 16;
    std::vector<uint8_t> Chunks;

    // Len is the length the chunk claims and Bytes the payload really appended, so the two can
    // disagree. No pad byte is added for an odd Len; the caller includes it in Bytes.
    void Add(const char* Id, uint32_t Len, size_t Bytes) {
        Chunks.insert(Chunks.end(), Id, Id + 4);
        // Lengths are little-endian: 1000 becomes E8 03 00 00.
        for (int i = 0; i < 4; ++i) Chunks.push_back(static_cast<uint8_t>(Len >> (8 * i)));
        Chunks.insert(Chunks.end(), Bytes, 0x11);
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b;
        auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        b.insert(b.end(), {'R', 'I', 'F', 'F'});
        // The RIFF length stays zero, also in the headers that must be accepted, so these tests
        // require a reader that does not refuse it.
        put(0, 4);
        b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        put(FmtLen, 4);
        put(Tag, 2);
        put(Channels, 2);
        put(Rate, 4);
        put(Rate * Align, 4);
        put(Align, 2);
        put(Bits, 2);
        // A longer format chunk gets zero bytes for its extension and, if odd, a pad: 18 adds two,
        // 17 adds one and a pad. Outside 17 to 63 nothing is added or cut, so lengths such as 8 or
        // 0x7FFFFFFF are claims alone.
        if (FmtLen > 16 && FmtLen < 64) b.insert(b.end(), FmtLen - 16 + (FmtLen & 1), 0);
        b.insert(b.end(), Chunks.begin(), Chunks.end());
        return b;
    }
};

TEST(MZkWavFile, HandMadeChunksThatHold) {
    struct Case {
        const char* Name;
        HandHeader H;
        int32_t Count;
    };
    std::vector<Case> cases;
    {
        HandHeader h;
        h.FmtLen = 18;
        h.Add("data", 20, 20);
        cases.push_back({"18-byte format chunk", h, 10});
    }
    {
        HandHeader h;
        // If the pad were not skipped, the next id would be read as 0x11 'd' 'a' 't' and the data
        // chunk missed.
        h.Add("LIST", 3, 4);  // odd length: one pad byte follows
        h.Add("data", 8, 8);
        cases.push_back({"odd chunk with its pad byte", h, 4});
    }
    {
        HandHeader h;
        // The format chunk stays at 16 bytes, without the extension that normally names the
        // sub-format, so the tag alone has to be enough.
        h.Tag = 0xFFFE;
        h.Add("data", 6, 6);
        cases.push_back({"extensible tag", h, 3});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream s = StreamOf(c.H.Bytes());
        int32_t count = 0, sps = 0;
        int16_t bits = 0, ch = 0;
        ReadWaveHeader(s, count, sps, bits, ch);
        EXPECT_EQ(count, c.Count);
        EXPECT_EQ(sps, 8000);
        // Two bytes per frame holds for these cases because they all keep the 16-bit mono default.
        EXPECT_EQ(s.Position() + c.Count * 2, s.Size());
    }
}

// Files past 2 GiB, made sparse: the data chunk's length is taken in 64 bits, the count is
// bounded by what the file holds and by what a signed 32-bit count carries.
TEST(MZkWavFile, DataChunksPastTwoGigabytes) {
    test::TTempFolder dir("orbusta-wav-");
    ASSERT_NE(dir.Path(), "");
    // 3221225472 fits an unsigned 32-bit length but not a signed one, where it would turn
    // negative.
    constexpr uint32_t kThreeGiB = 3u << 30;
    struct Case {
        const char* Name;
        uint16_t Channels, Bits;
        int64_t SampleBytes;  // bytes after the header; fewer than the chunk claims is refused
        int32_t Count;        // -1: "Wrong WAV chunk size"
    };
    // The frame count is 3 GiB over the block size: 1610612736 for blocks of 2 bytes and 805306368
    // for 4. Blocks of 1 byte give more than INT32_MAX, so the count is capped there instead of
    // the file being refused.
    const Case cases[] = {
        {"8-bit mono, 3 GiB", 1, 8, kThreeGiB, INT32_MAX},
        {"8-bit stereo, 3 GiB", 2, 8, kThreeGiB, static_cast<int32_t>(kThreeGiB / 2)},
        {"16-bit stereo, 3 GiB", 2, 16, kThreeGiB, static_cast<int32_t>(kThreeGiB / 4)},
        {"header alone claiming 3 GiB", 1, 8, 0, -1},
        {"2 GiB of the claimed 3", 1, 8, int64_t{2} << 30, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HandHeader h;
        h.Channels = c.Channels;
        h.Bits = c.Bits;
        h.Align = static_cast<uint16_t>(c.Channels * c.Bits / 8);
        // The chunk claims 3 GiB but adds no payload, so the header is 44 bytes in memory and
        // SetSize supplies the length on disk.
        h.Add("data", kThreeGiB, 0);
        const std::vector<uint8_t> head = h.Bytes();
        const std::string path = dir.Path() + "/big.wav";
        {
            TFileStream f(path, fmCreate);
            f.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
            f.SetSize(static_cast<int64_t>(head.size()) + c.SampleBytes);  // a hole, no data written
        }
        TFileStream f(path, fmOpenRead);
        int32_t count = -7, sps = -7;
        int16_t bits = -7, ch = -7;
        if (c.Count < 0) {
            try {
                ReadWaveHeader(f, count, sps, bits, ch);
                ADD_FAILURE() << "the header was taken, count " << count;
            } catch (const EZkMediaError& e) {
                EXPECT_STREQ(e.what(), "Wrong WAV chunk size");
            }
            EXPECT_EQ(f.Position(), 0);
            EXPECT_EQ(count, -7);
        } else {
            ReadWaveHeader(f, count, sps, bits, ch);
            EXPECT_EQ(count, c.Count);
            EXPECT_EQ(bits, c.Bits);
            EXPECT_EQ(ch, c.Channels);
            // Even where the count is capped, the stream stands at the first sample.
            EXPECT_EQ(f.Position(), static_cast<int64_t>(head.size()));
        }
    }
}

TEST(MZkWavFile, HeadersThatLieLeaveTheReaderAsItWas) {
    struct Case {
        const char* Name;
        HandHeader H;
        const char* Text;  // nullptr: the stream's read error
    };
    std::vector<Case> cases;
    // Builds a valid header and applies one edit, so a case spells out just what is wrong with it.
    auto with = [](auto Edit) {
        HandHeader h;
        Edit(h);
        return h;
    };
    cases.push_back(
        {"data size past the end", with([](HandHeader& h) { h.Add("data", 1000, 10); }), "Wrong WAV chunk size"});
    cases.push_back({"huge chunk before the data", with([](HandHeader& h) {
                         // Read as a signed 32-bit number this length is -16, and skipping by it
                         // would move backwards instead of past the end.
                         h.Add("LIST", 0xFFFFFFF0u, 4);
                         h.Add("data", 2, 2);
                     }),
                     "Wrong WAV chunk size"});
    cases.push_back({"zero rate", with([](HandHeader& h) {
                         h.Rate = 0;
                         h.Add("data", 2, 2);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"zero channels", with([](HandHeader& h) {
                         h.Channels = 0;
                         h.Add("data", 2, 2);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"channels past 16-bit signed", with([](HandHeader& h) {
                         h.Channels = 40000;
                         // Align agrees with 40000 channels of 8 bits, so the range is the sole
                         // reason to refuse: as a signed 16-bit output the count would come back
                         // as -25536.
                         h.Align = 40000;
                         h.Bits = 8;
                         h.Add("data", 40000, 40000);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"bits past 16-bit signed", with([](HandHeader& h) {
                         h.Bits = 40000;
                         // One channel of 40000 bits makes 5000 bytes, so again the fields agree
                         // with one another and only the range is wrong.
                         h.Align = 5000;
                         h.Add("data", 5000, 5000);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"odd block size", with([](HandHeader& h) {
                         h.Align = 3;
                         h.Add("data", 3, 3);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"zero block size", with([](HandHeader& h) {
                         h.Align = 0;
                         // Zero bits make the zero block size consistent, so comparing the two is
                         // not enough; a block size of zero cannot divide the data length into
                         // frames.
                         h.Bits = 0;
                         h.Add("data", 2, 2);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"format chunk shorter than 16", with([](HandHeader& h) {
                         h.FmtLen = 8;
                         h.Add("data", 2, 2);
                     }),
                     "Wrong WAV format"});
    cases.push_back({"format chunk longer than the file", with([](HandHeader& h) { h.FmtLen = 0x7FFFFFFF; }),
                     "Wrong WAV chunk size"});
    // The stream ends exactly after a whole chunk, which is reported as a missing data chunk; the
    // last case, with three stray bytes, ends inside a chunk head and gives the read error.
    cases.push_back({"no data chunk", with([](HandHeader& h) { h.Add("LIST", 4, 4); }), "Wrong idData"});
    cases.push_back({"float tag", with([](HandHeader& h) {
                         h.Tag = 3;
                         h.Add("data", 2, 2);
                     }),
                     "Unknown WAV format"});
    cases.push_back({"chunk head cut short", with([](HandHeader& h) { h.Chunks = {'d', 'a', 't'}; }), nullptr});
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // With two bytes in front, a reader that restores its starting position can be told from
        // one that simply rewinds to 0.
        std::vector<uint8_t> bytes = {0xAA, 0xBB};  // the header starts at the stream's position 2
        const std::vector<uint8_t> h = c.H.Bytes();
        bytes.insert(bytes.end(), h.begin(), h.end());
        TMemoryStream s = StreamOf(bytes);
        s.SetPosition(2);
        int32_t count = -7, sps = -7;
        int16_t bits = -7, ch = -7;
        try {
            ReadWaveHeader(s, count, sps, bits, ch);
            ADD_FAILURE() << "the header was taken";
        } catch (const EZkMediaError& e) {
            // Guards the string comparison: in the case that expects a read error there is no text
            // to compare, and the message received is shown instead.
            ASSERT_NE(c.Text, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.Text);
        } catch (const EReadError&) {
            EXPECT_EQ(c.Text, nullptr);
        }
        // Whichever error was thrown, the position and all four outputs must be as they were
        // before the call.
        EXPECT_EQ(s.Position(), 2);
        EXPECT_EQ(count, -7);
        EXPECT_EQ(sps, -7);
        EXPECT_EQ(bits, -7);
        EXPECT_EQ(ch, -7);
    }
    // Texts of the first three checks.
    for (auto [offset, text] : {std::pair{0, "Wrong idRIFF"}, {8, "Wrong idWAVE"}, {12, "Wrong idFmt"}}) {
        HandHeader h;
        h.Add("data", 2, 2);
        std::vector<uint8_t> b = h.Bytes();
        // Spoils the first letter of one id: RIFF is at 0, WAVE at 8 after the 4-byte length, and
        // the format id at 12. The rest stays valid, so the text shows which check refused it.
        b[offset] = 'x';
        TMemoryStream s = StreamOf(b);
        int32_t count, sps;
        int16_t bits, ch;
        try {
            ReadWaveHeader(s, count, sps, bits, ch);
            ADD_FAILURE() << text;
        } catch (const EZkMediaError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

}  // namespace
}  // namespace orbusta
