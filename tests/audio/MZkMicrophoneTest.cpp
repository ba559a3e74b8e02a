// The microphone on this machine, which has no sound card: settings and their limits, "no
// device" from capture, and the WAV-file source (files made by sox) delivering to every kind of
// consumer at the file's own pace, with mix-down, repeat, the silence test, the denoiser switch
// (a stand-in RNNoise the test build makes), bad files, a source switch while active, and an
// output freed while attached.
#include "audio/MZkMicrophone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio/MZkAudioDeviceCollection.h"
#include "audio/MZkRNNoise.h"
#include "audio/MZkWavFile.h"
#include "platform/winmm/WaveDevice.h"
#include "support/AudioConsumers.h"
#include "support/CommandOutput.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

// A file that cannot be opened gives an empty vector, not an error; MakeWav relies on this to
// notice that sox wrote nothing.
std::vector<uint8_t> ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class Microphone : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its folder or sox.
        ASSERT_NE(Folder.Path(), "");
        ASSERT_NE(CommandOutput("command -v sox"), "") << "sox is not installed (scripts/setup.sh installs it)";
    }
    // A WAV file made by sox, and its samples as sox reads them.
    std::string MakeWav(const std::string& Name, const std::string& Format, const std::string& Effect,
                        std::vector<uint8_t>* Samples = nullptr) {
        const std::string path = Folder.Path() + "/" + Name + ".wav";
        // With -n sox has no input file: Format, placed before the path, describes the file
        // written, and Effect, placed after it, generates the sound. The command's output is
        // dropped, so a failure shows only in the check for an empty file below.
        CommandOutput("sox -n " + Format + " '" + path + "' " + Effect);
        if (Samples != nullptr) {
            // The raw copy has no header and keeps the rate, width and channels of the WAV file,
            // so it can be compared byte for byte with the blocks the consumers get.
            CommandOutput("sox '" + path + "' -t raw '" + path + ".raw'");
            *Samples = ReadAll(path + ".raw");
        }
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_FALSE(ReadAll(path).empty()) << "sox made no " << path;
        return path;
    }
    test::TTempFolder Folder{"orbusta-mic-"};
};

TEST_F(Microphone, SettingsAndTheirLimits) {
    TZkMicrophone mic;
    EXPECT_FALSE(mic.Active());
    EXPECT_EQ(mic.AudioBufferSize(), 81920u);
    EXPECT_EQ(mic.VolumeMultiplier(), 1.0);
    EXPECT_EQ(mic.SoundMinLevel(), 10);
    EXPECT_EQ(mic.SoundIgnoreInterval(), 5);
    EXPECT_TRUE(mic.NoiseReduction());
    EXPECT_EQ(mic.NoiseReductionLevel(), 20);
    EXPECT_EQ(mic.Pitch(), 0);
    EXPECT_EQ(mic.SourceType(), zksstMicrophone);
    EXPECT_EQ(mic.SamplesPerSec(), zksps8000);
    EXPECT_EQ(mic.BitsPerSample(), zkbps8);
    EXPECT_EQ(mic.Channels(), 1);
    EXPECT_EQ(mic.BufferDuration(), 1000);
    EXPECT_EQ(mic.GetAudioInputDeviceIndex(), -1);
    EXPECT_TRUE(mic.UseRNNoise());
    EXPECT_FALSE(mic.Mute());
    // Defaults: 8000 Hz, 8 bits, mono, 1000 ms: buffers of 8192 bytes.
    EXPECT_EQ(mic.CalculateBufSize(8000, 1), 8192);
    EXPECT_EQ(mic.GetSampleRateForNoiseReduction(), 0);
    EXPECT_EQ(mic.GetSampleCountForNoiseReduction(4800, true), 4096);
    // Values out of range are moved to the nearest limit, not refused: 0 becomes 0.001 and 1e6
    // becomes 9999.
    mic.SetVolumeMultiplier(0);
    EXPECT_EQ(mic.VolumeMultiplier(), 0.001);
    mic.SetVolumeMultiplier(1e6);
    EXPECT_EQ(mic.VolumeMultiplier(), 9999);
    mic.SetBufferDuration(0);
    EXPECT_EQ(mic.BufferDuration(), 1);
    mic.SetChannels(0);
    EXPECT_EQ(mic.Channels(), 1);
}

TEST_F(Microphone, WithoutASoundCardCaptureReportsNoDevice) {
    std::ifstream cards("/proc/asound/cards");
    // The extra parentheses keep this from being parsed as a function declaration. A missing cards
    // file leaves the text empty, which also counts as having no card.
    std::string text((std::istreambuf_iterator<char>(cards)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(text.empty() || text.find("no soundcards") != std::string::npos)
        << "this test expects a machine without sound cards; this one has:\n"
        << text;
    TZkAudioDeviceCollection devices(1);
    EXPECT_EQ(devices.GetAudioDeviceCount(), 0);
    EXPECT_EQ(devices.GetAudioDeviceList(0), "");
    // The 5 is a marker: a failed GetVolume must leave the caller's variable as it was.
    uint32_t v = 5;
    EXPECT_FALSE(devices.GetVolume(-1, v));
    EXPECT_EQ(v, 5u);

    TWaveIn in;
    EXPECT_EQ(in.Open(0, MakeWaveFormat(8000, 8, 1), nullptr), mmBadDeviceId);
    EXPECT_EQ(in.LastError(), "no device");
    EXPECT_EQ(in.Open(-1, MakeWaveFormat(8000, 8, 1), nullptr), mmBadDeviceId);
    // The 12-bit format is reported as the error although there is no device either, so the format
    // check comes before the device check.
    EXPECT_EQ(in.Open(-1, MakeWaveFormat(8000, 12, 1), nullptr), mmBadFormat);
    EXPECT_FALSE(in.IsOpen());
    EXPECT_EQ(in.Close(), mmInvalidHandle);

    TZkMicrophone mic;
    EXPECT_EQ(mic.GetAudioInputDeviceCount(), 0);
    // With no devices every index is out of range, and 99 ends up as -1, the value a new
    // microphone starts with.
    mic.SetAudioInputDeviceIndex(99);
    EXPECT_EQ(mic.GetAudioInputDeviceIndex(), -1);
    mic.SetActive(true);
    EXPECT_FALSE(mic.Active());
    EXPECT_NE(mic.LastDeviceError().find("no device"), std::string::npos) << mic.LastDeviceError();
    EXPECT_EQ(mic.GetVolume(), 0u);
}

// A microphone playing a WAV file, with every kind of consumer.
struct WavRig : test::TAllAudioConsumers {
    // The callbacks capture this, so a rig must stay where it was built. Tests change further
    // settings after construction and then call SetActive themselves.
    explicit WavRig(const std::string& File) {
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(File);
        mic.SetBufferDuration(100);
        mic.OnOpenWavFile = [this](TObject*, int32_t Count, int32_t Rate, int32_t Bits, int32_t Ch) {
            opened = {Count, Rate, Bits, Ch};
        };
        mic.OnReadWavFile = [this](TObject*, int32_t Cur, int32_t Count) { reads.emplace_back(Cur, Count); };
        mic.OnCloseWavFile = [this](TObject*, int32_t Cur, int32_t Count) { closed = {Cur, Count}; };
        mic.OnError = [this](TObject*, const std::string& Message) { error = Message; };
        Attach(mic);
    }
    // The destructor body runs before the members and the base are destroyed, so the consumers are
    // detached while both they and the microphone still exist.
    ~WavRig() { Detach(mic); }
    TZkMicrophone mic;
    // Both stay empty until their callback runs, so tests use a non-empty closed as the sign that
    // the file was closed.
    std::vector<int32_t> opened, closed;
    // For each block read, the frame it starts at and the number of frames in it.
    std::vector<std::pair<int32_t, int32_t>> reads;
    std::string error;
};

TEST_F(Microphone, WavSourceDeliversTheFileToEveryConsumerAtItsPace) {
    std::vector<uint8_t> samples;
    // 0.35 s at 8000 Hz is 2800 frames, or 11200 bytes at 4 bytes a frame.
    const std::string file = MakeWav("tone", "-r 8000 -b 16 -c 2", "synth 0.35 sine 1000 vol 0.5", &samples);
    WavRig rig(file);
    const auto start = std::chrono::steady_clock::now();
    rig.mic.SetActive(true);
    ASSERT_TRUE(rig.mic.Active()) << rig.error;
    EXPECT_EQ(rig.opened, (std::vector<int32_t>{2800, 8000, 16, 2}));
    // The close and the bytes are both waited for, since blocks can still be on their way to the
    // consumers when the file closes.
    ASSERT_TRUE(PumpUntil([&] { return !rig.closed.empty() && rig.event.Bytes().size() == samples.size(); }, 10000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Blocks of 100 ms at the file's rate: the last one starts 300 ms after the first.
    EXPECT_GE(seconds, 0.28);
    EXPECT_EQ(rig.closed, (std::vector<int32_t>{2800, 2800}));
    // 100 ms at 8000 Hz is 800 frames, so 2800 frames make three full blocks and a rest of 400.
    EXPECT_EQ(rig.reads, (std::vector<std::pair<int32_t, int32_t>>{{0, 800}, {800, 800}, {1600, 800}, {2400, 400}}));
    EXPECT_TRUE(rig.mic.Active()) << "the source stays active after the end of the file";
    EXPECT_EQ(rig.event.Bytes(), samples);
    for (const test::TAudioIntake* intake : {&rig.recorder.Intake, &rig.sender.Intake, &rig.output.Intake}) {
        EXPECT_EQ(intake->Bytes(), samples);
        EXPECT_EQ(intake->Rate(), 8000);
        EXPECT_EQ(intake->Channels(), 2);
        EXPECT_EQ(intake->Bits(), zkbps16);
        EXPECT_TRUE(intake->DurationsOk());
    }
    // Levels: 128 + the peak on the 8-bit scale for each block, then 128 when the file closed.
    const std::vector<uint16_t> levels = rig.viewer.Levels();
    ASSERT_EQ(levels.size(), 5u);
    // A sine at volume 0.5 peaks at half of full scale, which is 64 of 128 on the 8-bit scale, so
    // the level is about 192.
    EXPECT_NEAR(levels[0], 128 + 64, 1);
    EXPECT_EQ(levels.back(), 128);
}

TEST_F(Microphone, WavMixDownAndRepeat) {
    std::vector<uint8_t> stereo;
    const std::string file = MakeWav("stereo", "-r 8000 -b 8 -c 2", "synth 0.1 sine 300 sine 500 vol 0.7", &stereo);
    {
        WavRig rig(file);
        rig.mic.SetWavUseMonoChannels(true);
        rig.mic.SetActive(true);
        std::vector<uint8_t> mono;
        // The expected mix is the integer average of left and right with the fraction dropped: 200
        // and 101 give 301 / 2 = 150. The sum is computed as int, so it does not wrap at 255.
        for (size_t i = 0; i + 1 < stereo.size(); i += 2)
            mono.push_back(static_cast<uint8_t>((stereo[i] + stereo[i + 1]) / 2));
        ASSERT_TRUE(PumpUntil([&] { return !rig.closed.empty() && rig.event.Bytes().size() >= mono.size(); }, 10000));
        EXPECT_EQ(rig.event.Bytes(), mono);
        EXPECT_EQ(rig.event.Channels(), 1);
    }
    // Ten frames repeated: blocks of 8 frames (1 ms at 8000 Hz rounds to 8), then the last two,
    // then the file starts again with its first sample.
    const std::string short10 = Folder.Path() + "/ten.wav";
    const std::vector<uint8_t> ten = {100, 110, 120, 130, 140, 150, 160, 170, 180, 190};
    {
        // The inner scope closes the stream before the microphone opens the same file.
        TFileStream f(short10, fmCreate);
        SaveSound(f, 10, 8000, 8, 1, [&](int32_t, int32_t I, void* B) { *static_cast<uint8_t*>(B) = ten[I]; });
    }
    WavRig rig(short10);
    rig.mic.SetBufferDuration(1);
    rig.mic.SetWavRepeat(true);
    rig.mic.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return rig.event.Bytes().size() >= 30; }, 10000));
    // A repeating file does not end by itself, so the source is stopped before the recorded reads
    // and bytes are examined.
    rig.mic.SetActive(false);
    ASSERT_GE(rig.reads.size(), 3u);
    EXPECT_EQ(rig.reads[0], std::make_pair(0, 8));
    EXPECT_EQ(rig.reads[1], std::make_pair(8, 2));
    EXPECT_EQ(rig.reads[2], std::make_pair(0, 8));
    const std::vector<uint8_t> got = rig.event.Bytes();
    // Thirty bytes cover three passes over the file; byte 13, for example, must be ten[3], which
    // is 130.
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(got[i], ten[i % 10]) << "byte " << i;
}

TEST_F(Microphone, WavOptionsSilenceAndTheDenoiserSwitch) {
    // Silence: the first two blocks pass, the third and later ones do not.
    const std::string quiet = MakeWav("quiet", "-r 8000 -b 8 -c 1", "trim 0 0.5");
    {
        WavRig rig(quiet);
        // SoundMinLevel and SoundIgnoreInterval keep their defaults here, so the silence test is
        // in force; the denoiser runs further down set both to 0.
        rig.mic.SetWavUseOptions(true);
        rig.mic.SetNoiseReduction(false);
        rig.mic.SetActive(true);
        ASSERT_TRUE(PumpUntil([&] { return !rig.closed.empty(); }, 10000));
        // The result is ignored on purpose: a third block should not come, so this normally waits
        // out the 300 ms, and a late one would fail the count below.
        PumpUntil([&] { return rig.event.Blocks() > 2; }, 300);  // deliveries still on their way
        // 0.5 s is 4000 samples: three blocks of 1024 and one of 928. The viewer gets a level for
        // each of them, even for the two that are held back from the other consumers.
        EXPECT_EQ(rig.viewer.Levels().size(), 5u);               // four blocks of 128 ms and the closing level
        EXPECT_EQ(rig.event.Blocks(), 2);
        EXPECT_EQ(rig.recorder.Intake.Blocks(), 2);
    }
    // The stand-in denoiser halves what it is given; with noise reduction off nothing changes.
    ASSERT_TRUE(LoadRNNoise(std::string(ORBUSTA_BINARY_DIR) + "/tests/fakes/rnnoise")) << RNNoiseLastError();
    std::vector<uint8_t> tone;
    const std::string loud = MakeWav("loud", "-r 48000 -b 16 -c 1", "synth 0.2 sine 1000 vol 0.5", &tone);
    for (bool denoise : {true, false}) {
        SCOPED_TRACE(denoise ? "denoised" : "not denoised");
        WavRig rig(loud);
        rig.mic.SetWavUseOptions(true);
        // With both limits at 0 no block is held back as silence, which the exact size comparison
        // below depends on.
        rig.mic.SetSoundMinLevel(0);
        rig.mic.SetSoundIgnoreInterval(0);
        rig.mic.SetNoiseReduction(denoise);
        rig.mic.SetActive(true);
        EXPECT_EQ(rig.mic.RNNoiseInUse(), denoise);
        ASSERT_TRUE(PumpUntil([&] { return !rig.closed.empty() && rig.event.Bytes().size() >= tone.size(); }, 10000));
        const std::vector<uint8_t> got = rig.event.Bytes();
        ASSERT_EQ(got.size(), tone.size());
        const auto* in = reinterpret_cast<const int16_t*>(tone.data());
        const auto* out = reinterpret_cast<const int16_t*>(got.data());
        // The 1000 Hz tone repeats every 48 samples at 48000 Hz. A step of 97 is two periods and
        // one sample, so the checks move through the whole wave and do not keep hitting the same
        // phase.
        for (size_t i = 0; i < tone.size() / 2; i += 97) {
            const double expected = denoise ? std::nearbyint(in[i] * 0.5) : in[i];
            ASSERT_NEAR(out[i], expected, 1.0) << "sample " << i;
        }
    }
    // Each rig lives for one pass of the loop, so both microphones are gone here and must have
    // released their denoiser states before the library is unloaded.
    EXPECT_EQ(RNNoiseLiveStates(), 0);
    EXPECT_TRUE(UnloadRNNoise());
}

TEST_F(Microphone, BadFilesAreReportedAndLeaveItInactive) {
    const std::string lying = Folder.Path() + "/lying.wav";
    {
        std::ofstream f(lying, std::ios::binary);
        const char header[] = "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x01\0\x08\0data\x10\0\0\0";
        // The header contains zero bytes, so its length comes from sizeof, less the terminating
        // zero of the literal; strlen would stop at the first zero.
        f.write(header, sizeof header - 1);
    }
    for (const std::string& file : {Folder.Path() + "/missing.wav", lying}) {
        SCOPED_TRACE(file);
        WavRig rig(file);
        rig.mic.SetActive(true);
        EXPECT_FALSE(rig.mic.Active());
        // The microphone is inactive as soon as SetActive returns, but the message may arrive only
        // while the main loop is pumped.
        ASSERT_TRUE(PumpUntil([&] { return !rig.error.empty(); }, 5000));
        EXPECT_NE(rig.error.find("WAV file not played"), std::string::npos) << rig.error;
    }
}

TEST_F(Microphone, SwitchingTheSourceClosesTheOneThatWasOpen) {
    // Five seconds of sound keep the file playing when the source is switched after the first
    // block.
    const std::string file = MakeWav("long", "-r 8000 -b 8 -c 1", "synth 5 sine 440");
    WavRig rig(file);
    rig.mic.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return rig.event.Blocks() >= 1; }, 5000));
    // The device cannot open here, so the microphone ends inactive, with the file closed.
    rig.mic.SetSourceType(zksstMicrophone);
    // The close callback stores two values, so a size of 2 shows that it ran before SetSourceType
    // returned; the loop is not pumped in between.
    EXPECT_EQ(rig.closed.size(), 2u);
    EXPECT_FALSE(rig.mic.Active());
    const size_t reads = rig.reads.size();
    // The condition is never true, so this just runs the loop for 300 ms, long enough for three
    // more blocks of 100 ms if the file were still playing.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(rig.reads.size(), reads) << "the file goes on playing";
}

TEST_F(Microphone, AnOutputFreedWhileAttachedIsLetGo) {
    const std::string file = MakeWav("mid", "-r 8000 -b 8 -c 1", "synth 3 sine 440");
    TZkMicrophone mic;
    mic.SetSourceType(zksstWav);
    mic.SetWavFileName(file);
    mic.SetBufferDuration(20);
    // Held by pointer so that the test can free it while the microphone lives on.
    auto output = std::make_unique<test::TTestOutput>();
    mic.SetAudioOutput(output.get());
    EXPECT_EQ(output->AudioSources(), std::vector<TComponent*>{&mic});
    mic.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return output->Intake.Blocks() >= 2; }, 5000));
    output.reset();  // while blocks are being delivered
    EXPECT_EQ(mic.AudioOutput(), nullptr);
    int32_t id = 0;
    EXPECT_FALSE(mic.GetAudioDeviceId(id));
    // The source is still active, so blocks of 20 ms go on being read with no output attached; a
    // leftover pointer to the freed one would be used here.
    PumpUntil([] { return false; }, 100);
    mic.SetActive(false);
}

}  // namespace
}  // namespace orbusta
