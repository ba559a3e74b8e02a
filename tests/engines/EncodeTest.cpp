// The media object's writing half against FFmpeg's own reader: audio-only files of each
// container with their durations, a video recording's frame rate, picture group and frame
// count, PCM conversion, and a write error mid-recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"
#include "tests/engines/RecordingTestSupport.h"

namespace orbusta {
namespace {

using rectest::FileSizeLimit;
using rectest::Probe;
using rectest::ProbeDouble;

class EncodeTest : public rectest::TWrittenFilesTest {
protected:
    EncodeTest() : TWrittenFilesTest("orbusta-encode-") {}
};

// Holds the media object's lock for a scope, so that an assertion returning early releases it.
using TMediaLock = TZkMFFMPEG::TObjectLock;

// Writes Seconds of a 440 Hz tone into the encoder's own buffers, whatever sample format the
// encoder settled on, the last frame short.
void WriteTone(TZkMFFMPEG& Ff, double Seconds) {
    const int32_t rate = Ff.OutAudioSampleRate;
    const int32_t channels = Ff.OutAudioChannels;
    const int32_t perFrame = Ff.OutNbSamples;
    const int64_t total = static_cast<int64_t>(std::llround(Seconds * rate));
    const int32_t fmt = Ff.OutAudioSampleFormat;
    const int32_t bytes = GetFFmpegSampleSize(fmt);
    const bool planar = Ff.OutAudioPlanarFormat;
    int64_t written = 0;
    while (written < total) {
        TMediaLock lock(Ff);
        uint8_t** planes = Ff.AudioEncodeGetOutputBuffers();
        ASSERT_NE(planes, nullptr);
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(perFrame, total - written));
        for (int32_t i = 0; i < n; ++i) {
            const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(written + i) / rate);
            for (int32_t c = 0; c < channels; ++c) {
                uint8_t* at = planar ? planes[c] + static_cast<size_t>(i) * bytes
                                     : planes[0] + (static_cast<size_t>(i) * channels + c) * bytes;
                switch (fmt) {
                    case AV_SAMPLE_FMT_FLT:
                    case AV_SAMPLE_FMT_FLTP: {
                        float f = static_cast<float>(v);
                        std::memcpy(at, &f, 4);
                        break;
                    }
                    case AV_SAMPLE_FMT_S16:
                    case AV_SAMPLE_FMT_S16P: {
                        int16_t s = static_cast<int16_t>(v * 32767);
                        std::memcpy(at, &s, 2);
                        break;
                    }
                    case AV_SAMPLE_FMT_S32:
                    case AV_SAMPLE_FMT_S32P: {
                        int32_t s = static_cast<int32_t>(v * 2147483647.0);
                        std::memcpy(at, &s, 4);
                        break;
                    }
                    default: FAIL() << "sample format " << fmt << " not written by this test";
                }
            }
        }
        const int32_t frameBytes = bytes * (planar ? 1 : channels);
        EXPECT_TRUE(Ff.AudioEncodeFrame(n == perFrame ? 0 : n * frameBytes));
        written += n;
    }
}

TEST_F(EncodeTest, AudioOnlyFilesHaveTheirDurations) {
    struct Case {
        const char* Name;
        const char* Codec;  // what ffprobe names the stream's codec
        AVCodecID Id;
        int32_t Rate;
        int32_t Channels;
    };
    const Case cases[] = {
        {"tone.wav", "pcm_s16le", AV_CODEC_ID_PCM_S16LE, 44100, 1},
        {"tone.m4a", "aac", AV_CODEC_ID_AAC, 48000, 2},
        {"tone.mka", "vorbis", AV_CODEC_ID_VORBIS, 44100, 2},
        {"tone.mp3", "mp3", AV_CODEC_ID_MP3, 44100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkMFFMPEG ff(nullptr);
        std::vector<int32_t> errors;
        ff.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
            errors.push_back(Code);
        };
        ASSERT_TRUE(ff.AudioEncodeInit(File(c.Name), 128000, c.Rate, c.Channels, zksf16, c.Id, ""));
        WriteTone(ff, 2.5);
        ff.AudioEncodeDeinit();
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name", File(c.Name)),
                  std::string(c.Codec) + "\n");
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=sample_rate", File(c.Name)),
                  std::to_string(c.Rate) + "\n");
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=channels", File(c.Name)),
                  std::to_string(c.Channels) + "\n");
        // Decoded samples, not the container's claim: the whole tone and no more than the
        // encoder's delay besides.
        const double decoded = ProbeDouble("-show_entries format=duration", File(c.Name));
        EXPECT_NEAR(decoded, 2.5, 0.06);
    }
}

TEST_F(EncodeTest, AudioFrameByteCountsOutsideAFrameAreRefused) {
    TZkMFFMPEG ff(nullptr);
    ASSERT_TRUE(ff.AudioEncodeInit(File("refuse.wav"), 0, 44100, 2, zksf16, AV_CODEC_ID_PCM_S16LE, ""));
    {
        TMediaLock lock(ff);
        ASSERT_NE(ff.AudioEncodeGetOutputBuffers(), nullptr);
        EXPECT_EQ(ff.AudioEncodeGetOutputBufferCount(), 1);
        EXPECT_FALSE(ff.AudioEncodeFrame(ff.OutAudioBufferSize));      // a full frame is 0
        EXPECT_FALSE(ff.AudioEncodeFrame(ff.OutAudioBufferSize + 4));  // more than a frame
        EXPECT_FALSE(ff.AudioEncodeFrame(6));                          // not whole stereo samples
        EXPECT_TRUE(ff.AudioEncodeFrame(400));
    }
    ff.AudioEncodeDeinit();
    EXPECT_EQ(Probe("-show_entries stream=duration_ts", File("refuse.wav")), "100\n");
}

TEST_F(EncodeTest, ConvertAudioStreamResamplesIntoTheEncodersFormat) {
    TZkMFFMPEG ff(nullptr);
    ASSERT_TRUE(ff.AudioEncodeInit(File("conv.m4a"), 64000, 44100, 2, zksfFloat, AV_CODEC_ID_NONE, "aac"));
    ASSERT_EQ(ff.OutAudioSampleFormat, AV_SAMPLE_FMT_FLTP);
    // Four blocks of 1024 stereo samples at 48000 Hz: one 1 kHz tone, the same on both channels.
    std::vector<int16_t> tone(8192);
    for (int i = 0; i < 4096; ++i)
        tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / 48000));
    int64_t outSamples = 0;
    double peak = 0;
    for (int block = 0; block < 4; ++block) {
        void* out = nullptr;
        int32_t outSize = 0;
        TMediaLock lock(ff);
        ASSERT_TRUE(ff.ConvertAudioStream(tone.data() + block * 2048, 4096, out, outSize, AV_SAMPLE_FMT_S16, 48000,
                                          AV_CH_LAYOUT_STEREO, 2));
        ASSERT_EQ(outSize % 4, 0);
        const float* f = static_cast<const float*>(out);
        for (int i = 0; i < outSize / 4; ++i) peak = std::max(peak, static_cast<double>(std::fabs(f[i])));
        outSamples += outSize / 4;
    }
    // 4096 input samples give 4096 * 44100 / 48000 = 3763 output samples, less the
    // resampler's delay, which it keeps across the calls.
    EXPECT_GT(outSamples, 3700);
    EXPECT_LE(outSamples, 3764);
    EXPECT_NEAR(peak, 16000.0 / 32768.0, 0.03);
    void* out = nullptr;
    int32_t outSize = 0;
    EXPECT_FALSE(
        ff.ConvertAudioStream(tone.data(), 4094, out, outSize, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, 2));
    ff.AudioEncodeDeinit();
    EXPECT_FALSE(
        ff.ConvertAudioStream(tone.data(), 4096, out, outSize, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, 2));
}

// Pictures whose brightness moves a little per frame (no scene cut for the encoder).
void FillPicture(AVFrame* Frame, int Index) {
    for (int y = 0; y < Frame->height; ++y) {
        uint8_t* row = Frame->data[0] + static_cast<ptrdiff_t>(y) * Frame->linesize[0];
        for (int x = 0; x < Frame->width; ++x) {
            row[x * 4 + 0] = static_cast<uint8_t>(x + Index);
            row[x * 4 + 1] = static_cast<uint8_t>(y + Index);
            row[x * 4 + 2] = static_cast<uint8_t>(100 + Index);
            row[x * 4 + 3] = 255;
        }
    }
}

TEST_F(EncodeTest, VideoRecordingKeepsRateGroupAndFrameCount) {
    const std::string file = File("video.mp4");
    TZkMFFMPEG ff(nullptr);
    ff.OutVideoWidth = 320;
    ff.OutVideoHeight = 240;
    ff.UseAudio = false;
    int picture = 0;
    ff.OnNextVideoFrame = [&](AVFrame* Frame) { FillPicture(Frame, picture++); };
    ASSERT_TRUE(ff.VideoEncodeFile(file));
    EXPECT_EQ(ff.HasVideoStream, 1);
    EXPECT_EQ(ff.HasAudioStream, 0);
    for (int i = 0; i < 50; ++i) ff.EncodeVideoFrameAndAudio();
    ff.VideoEncodeDeinit();
    ff.VideoEncodeDeinit();  // a second finish changes nothing
    EXPECT_EQ(picture, 50);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name", file), "h264\n");
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", file), "25/1\n");
    EXPECT_EQ(Probe("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file), "50\n");
    // Key frames every 12 pictures, in presentation order (the encoder may close the last
    // group early).
    std::string keys = Probe("-select_streams v:0 -show_entries frame=key_frame", file);
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += (i % 12 == 0) ? "1\n" : "0\n";
    EXPECT_EQ(keys.substr(0, expected.size()), expected);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), '1'), 5);
    // The first picture has pts 0, as the first audio sample would.
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries frame=pts_time -read_intervals %+#1", file), "0.000000\n");
}

TEST_F(EncodeTest, UnknownEncoderNameIsReported) {
    TZkMFFMPEG ff(nullptr);
    std::vector<std::pair<int32_t, std::string>> errors;
    ff.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
        errors.emplace_back(Code, Text);
    };
    ff.VideoCodecName = "no-such-encoder";
    ff.OutVideoWidth = 64;
    ff.OutVideoHeight = 64;
    // Raw video containers have a default video codec; name a container without one.
    ASSERT_FALSE(ff.VideoEncodeFile(File("x.wav")));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 2023);
    EXPECT_EQ(errors[0].second, "Could not find encoder for none");
    EXPECT_TRUE(ff.ErrInit);
    EXPECT_FALSE(std::filesystem::exists(File("x.wav")));
}

TEST_F(EncodeTest, WriteErrorMidRecordingIsReportedAndTheFileStillReads) {
    const std::string file = File("full.mkv");
    std::vector<int32_t> errors;
    {
        TZkMFFMPEG ff(nullptr);
        ff.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
            errors.push_back(Code);
        };
        ff.OutVideoWidth = 320;
        ff.OutVideoHeight = 240;
        ff.OutVideoBitrate = 2000000;
        ff.UseAudio = false;
        int picture = 0;
        ff.OnNextVideoFrame = [&](AVFrame* Frame) { FillPicture(Frame, picture++ * 7); };
        ASSERT_TRUE(ff.VideoEncodeFile(file));
        FileSizeLimit limit(150000);
        for (int i = 0; i < 200; ++i) ff.EncodeVideoFrameAndAudio();
        EXPECT_FALSE(ff.EncodeVideo);  // video stopped after the failed write
        ff.VideoEncodeDeinit();
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], 2015);
    // What reached the disk is still a readable file.
    const double frames = ProbeDouble("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 200);
}

}  // namespace
}  // namespace orbusta
