// The microphone against a real ALSA driver: the kernel's loopback card (snd-aloop) in the test
// machine, where what aplay plays on hw:Loopback,0 is recorded on hw:Loopback,1. A 1 kHz tone is
// captured in mono and stereo and reaches a sender, a recorder, the audio output and the audio
// event with its frequency and level; silence gives level 128 and is dropped after two blocks;
// the noise-suppression switch works on live capture; device names are ALSA's; volumes set here
// are what amixer shows (on the dummy card, which has mixer controls); stopping the wave input
// hands back all it recorded; a card that goes away while recording is reported. The tests run
// in order: the last one removes the loopback card.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/MZkAudioDeviceCollection.h"
#include "audio/MZkMicrophone.h"
#include "audio/MZkRNNoise.h"
#include "platform/winmm/Mixer.h"
#include "platform/winmm/WaveDevice.h"
#include "platform/winmm/WaveDevices.h"
#include "support/AudioConsumers.h"
#include "support/CommandOutput.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

std::string ReadFile(const std::string& Path) {
    std::ifstream f(Path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The loopback card must be there: outside the test machine this program fails, never skips.
class LoopbackCard : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("ORBUSTA_TEST_VM") ? std::getenv("ORBUSTA_TEST_VM") : "", "1")
            << "this program needs the kernel test machine (scripts/vm-test.sh runs it there)";
        ASSERT_NE(ReadFile("/proc/asound/cards").find("Loopback"), std::string::npos)
            << "no ALSA Loopback card: snd-aloop is not loaded";
        ASSERT_TRUE(Folder.Path() != "");
    }
    void TearDown() override { StopPlayers(); }

    // Ends the players this test started and waits (bounded) until they are gone, so that the
    // next player finds the loopback's first subdevice free.
    void StopPlayers() {
        if (Players.empty()) return;
        CommandOutput("kill" + Players + " 2>/dev/null; for i in $(seq 100); do kill -0" + Players +
                      " 2>/dev/null || break; sleep 0.05; done");
        Players.clear();
    }

    int32_t CaptureIndex(const std::string& Endpoint) {
        const std::vector<TWaveDeviceCaps> devices = WaveDevices(wdCapture);
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i].EndpointId == Endpoint) return static_cast<int32_t>(i);
        return -1;
    }

    // Plays a tone of Seconds on hw:Loopback,0 (its first subdevice, which the capture side's first
    // subdevice records) in the background.
    void PlayTone(int32_t Channels, double Seconds, double Volume = 0.5) {
        const std::string wav = Folder.Path() + "/tone" + std::to_string(Channels) + ".wav";
        CommandOutput("sox -n -r 48000 -b 16 -c " + std::to_string(Channels) + " '" + wav + "' synth " +
                      std::to_string(Seconds) + " sine 1000 vol " + std::to_string(Volume));
        ASSERT_NE(ReadFile(wav).size(), 0u) << "sox made no tone";
        const std::string pid = CommandOutput("aplay -q -D hw:Loopback,0,0 '" + wav + "' >/dev/null 2>&1 & echo $!");
        Players += " " + std::string(pid.begin(), std::find(pid.begin(), pid.end(), '\n'));
    }

    test::TTempFolder Folder{"orbusta-loopback-"};
    std::string Players;
};

// A microphone on hw:Loopback,1 with every kind of consumer attached.
struct Rig : test::TAllAudioConsumers {
    explicit Rig(int32_t Device, int32_t AChannels) : Channels(AChannels) {
        mic.SetAudioInputDeviceIndex(Device);
        mic.SetSamplesPerSec(zksps48000);
        mic.SetBitsPerSample(zkbps16);
        mic.SetChannels(AChannels);
        mic.SetBufferDuration(100);
        mic.SetNoiseReduction(false);
        mic.SetSoundMinLevel(0);
        mic.SetSoundIgnoreInterval(0);
        Attach(mic);
    }
    ~Rig() { Detach(mic); }
    // Samples of the event from the first one that is not silence on.
    std::vector<int16_t> ToneSamples() const {
        const std::vector<uint8_t> b = event.Bytes();
        std::vector<int16_t> s(b.size() / 2);
        std::copy_n(reinterpret_cast<const int16_t*>(b.data()), s.size(), s.data());
        auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return std::abs(v) > 200; });
        // From the start of that sample's frame, so that channels stay in place.
        const auto offset = static_cast<size_t>(first - s.begin()) / Channels * Channels;
        return {s.begin() + static_cast<std::ptrdiff_t>(std::min(offset, s.size())), s.end()};
    }

    const int32_t Channels;
    TZkMicrophone mic;
};

TEST_F(LoopbackCard, DeviceListAndNamesAreAlsas) {
    const std::string listing = CommandOutput("arecord -l");
    // "card 0: Loopback [Loopback], device 1: Loopback PCM [Loopback PCM]"
    std::regex line(R"(card (\d+): (\S+) \[([^\]]*)\], device (\d+): ([^\[]*) \[)");
    std::vector<std::string> expected;
    for (std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it) {
        std::string pcm = (*it)[5];
        while (!pcm.empty() && pcm.back() == ' ') pcm.pop_back();
        expected.push_back(std::string((*it)[3]) + ": " + pcm + " (hw:" + std::string((*it)[2]) + "," +
                           std::string((*it)[4]) + ")");
    }
    ASSERT_GE(expected.size(), 2u) << listing;
    TZkAudioDeviceCollection capture(1);
    ASSERT_EQ(capture.GetAudioDeviceCount(), static_cast<int32_t>(expected.size()));
    for (int32_t i = 0; i < capture.GetAudioDeviceCount(); ++i) EXPECT_EQ(capture.GetAudioDeviceList(i), expected[i]);
    EXPECT_EQ(capture.GetAudioDeviceList(-1), "");
    EXPECT_EQ(capture.GetAudioDeviceList(capture.GetAudioDeviceCount()), "");
    EXPECT_GE(CaptureIndex("hw:CARD=Loopback,DEV=1"), 0);
    TZkAudioDeviceCollection playback(0);
    EXPECT_EQ(playback.GetAudioDeviceCount(), static_cast<int32_t>(WaveDeviceCount(wdPlayback)));
    EXPECT_NE(playback.GetAudioDeviceList(0).find("Loopback"), std::string::npos);
    // The microphone lists the same, and clamps an index past the last device.
    TZkMicrophone mic;
    EXPECT_EQ(mic.GetAudioInputDeviceCount(), capture.GetAudioDeviceCount());
    EXPECT_EQ(mic.GetAudioInputDeviceList(0), capture.GetAudioDeviceList(0));
    mic.SetAudioInputDeviceIndex(99);
    EXPECT_EQ(mic.GetAudioInputDeviceIndex(), capture.GetAudioDeviceCount() - 1);
    mic.SetAudioInputDeviceIndex(-5);
    EXPECT_EQ(mic.GetAudioInputDeviceIndex(), -1);
}

TEST_F(LoopbackCard, CapturesAToneForEveryConsumer) {
    const int32_t device = CaptureIndex("hw:CARD=Loopback,DEV=1");
    ASSERT_GE(device, 0);
    for (int32_t channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " channel(s)");
        Rig rig(device, channels);
        rig.mic.SetActive(true);
        ASSERT_TRUE(rig.mic.Active()) << rig.mic.LastDeviceError();
        // Before the tone: silence, level 128.
        ASSERT_TRUE(PumpUntil([&] { return rig.event.Blocks() >= 1; }, 20000)) << "no block recorded";
        EXPECT_EQ(rig.viewer.Levels().front(), 128);
        PlayTone(channels, 3.0);
        const size_t wanted = static_cast<size_t>(48000 * 1.5) * channels;  // 1.5 s of tone
        ASSERT_TRUE(PumpUntil([&] { return rig.ToneSamples().size() >= wanted; }, 30000))
            << "the tone did not arrive: " << rig.ToneSamples().size() << " samples";
        rig.mic.SetActive(false);

        const std::vector<int16_t> tone = rig.ToneSamples();
        const size_t frames = static_cast<size_t>(48000 * 1.2);
        for (int32_t c = 0; c < channels; ++c)
            EXPECT_NEAR(test::ZeroCrossingHz(tone.data(), frames, channels, c, 48000), 1000.0, 5.0) << "channel " << c;
        int32_t peak = 0;
        for (size_t i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(tone[i])));
        EXPECT_NEAR(peak, 16384, 400);
        // Level: 128 plus the block's peak on the 8-bit scale (16384 >> 8 = 64).
        const std::vector<uint16_t> levels = rig.viewer.Levels();
        EXPECT_NEAR(*std::max_element(levels.begin(), levels.end()), 128 + 64, 2);

        // Every consumer got the same blocks in the same format.
        const std::vector<uint8_t> all = rig.event.Bytes();
        for (const test::TAudioIntake* intake : {&rig.recorder.Intake, &rig.sender.Intake, &rig.output.Intake}) {
            EXPECT_EQ(intake->Bytes(), all);
            EXPECT_EQ(intake->Rate(), 48000);
            EXPECT_EQ(intake->Bits(), zkbps16);
            EXPECT_EQ(intake->Channels(), channels);
            EXPECT_TRUE(intake->DurationsOk());
            EXPECT_TRUE(intake->PositionsOk());
        }
        // The output takes audio index 0, never re-bases the sender's timing, may drop.
        EXPECT_EQ(rig.output.Index(), 0);
        EXPECT_FALSE(rig.output.UpdateTime());
        EXPECT_TRUE(rig.output.DropAllowed());
        int32_t id = -1;
        EXPECT_TRUE(rig.mic.GetAudioDeviceId(id));
        EXPECT_EQ(id, 7);
        StopPlayers();
    }
}

TEST_F(LoopbackCard, SilenceIsDroppedAfterTwoBlocks) {
    const int32_t device = CaptureIndex("hw:CARD=Loopback,DEV=1");
    ASSERT_GE(device, 0);
    Rig rig(device, 1);
    rig.mic.SetSoundMinLevel(10);
    rig.mic.SetSoundIgnoreInterval(5);
    rig.mic.SetActive(true);
    ASSERT_TRUE(rig.mic.Active()) << rig.mic.LastDeviceError();
    // Levels come for every block, delivered or not.
    ASSERT_TRUE(PumpUntil([&] { return rig.viewer.Levels().size() >= 4; }, 20000));
    EXPECT_EQ(rig.event.Blocks(), 2);
    EXPECT_EQ(rig.recorder.Intake.Blocks(), 2);
    // Sound brings delivery back.
    PlayTone(1, 2.0);
    ASSERT_TRUE(PumpUntil([&] { return rig.ToneSamples().size() >= 48000; }, 30000));
    EXPECT_NEAR(test::ZeroCrossingHz(rig.ToneSamples().data(), 24000, 1, 0, 48000), 1000.0, 5.0);
}

TEST_F(LoopbackCard, NoiseSuppressionSwitch) {
    const int32_t device = CaptureIndex("hw:CARD=Loopback,DEV=1");
    ASSERT_GE(device, 0);
    // The stand-in denoiser halves every sample, so its work shows in the level.
    ASSERT_TRUE(LoadRNNoise(std::string(ORBUSTA_BINARY_DIR) + "/tests/fakes/rnnoise")) << RNNoiseLastError();
    Rig rig(device, 1);
    rig.mic.SetSamplesPerSec(zksps8000);
    rig.mic.SetNoiseReduction(true);
    rig.mic.SetActive(true);
    ASSERT_TRUE(rig.mic.Active()) << rig.mic.LastDeviceError();
    // RNNoise in use: 48 kHz, blocks of whole denoiser frames.
    EXPECT_EQ(rig.mic.SamplesPerSec(), zksps48000);
    EXPECT_TRUE(rig.mic.RNNoiseInUse());
    EXPECT_EQ(rig.mic.CalculateBufSize(48000, 2), 4800 * 2);
    // Long enough for both halves even where the denoiser runs slowly (ThreadSanitizer on the
    // guest's emulated processor); the player is stopped when the test ends.
    PlayTone(1, 12.0);
    auto peakOf = [&](size_t From, size_t Count) {
        const std::vector<int16_t> s = rig.ToneSamples();
        int32_t peak = 0;
        for (size_t i = From; i < std::min(s.size(), From + Count); ++i) peak = std::max(peak, std::abs(int32_t{s[i]}));
        return peak;
    };
    ASSERT_TRUE(PumpUntil([&] { return rig.ToneSamples().size() >= 24000; }, 30000));
    EXPECT_NEAR(peakOf(0, 24000), 8192, 300) << "denoised";
    // Off while recording: the next blocks are untouched.
    rig.mic.SetNoiseReduction(false);
    const size_t switched = rig.ToneSamples().size() + 4800;  // past a block that may be under way
    ASSERT_TRUE(PumpUntil([&] { return rig.ToneSamples().size() >= switched + 24000; }, 30000));
    EXPECT_NEAR(peakOf(switched, 24000), 16384, 400) << "not denoised";
    rig.mic.SetActive(false);
    EXPECT_FALSE(rig.mic.RNNoiseInUse());
    EXPECT_EQ(RNNoiseLiveStates(), 0);
    EXPECT_TRUE(UnloadRNNoise());
}

TEST_F(LoopbackCard, VolumeIsWhatAmixerShows) {
    // The loopback card has no mixer controls: its volume cannot be read.
    TZkMicrophone mic;
    mic.SetAudioInputDeviceIndex(CaptureIndex("hw:CARD=Loopback,DEV=1"));
    EXPECT_FALSE(mic.SetMicrophoneVolume(30000));
    EXPECT_EQ(mic.GetVolume(), 0u);
    // The dummy card has them.
    CommandOutput("modprobe snd-dummy");
    const int32_t dummy = CaptureIndex("hw:CARD=Dummy,DEV=0");
    ASSERT_GE(dummy, 0) << "snd-dummy did not load";
    auto amixerRaw = [](const std::string& Control) {
        const std::string out = CommandOutput("amixer -c Dummy sget '" + Control + "'");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(Front Left: (?:Capture |Playback )?(-?\d+) \[)"))) << out;
        return m.empty() ? -999 : std::stoi(m[1]);
    };
    EXPECT_EQ(MixerVolumeControl(wdCapture, dummy), "Mic");
    TZkAudioDeviceCollection capture(1);
    // Controls range from -50 to 100: 32768 of 65535 is raw 25.
    ASSERT_TRUE(capture.SetVolume(dummy, 32768));
    EXPECT_EQ(amixerRaw("Mic"), 25);
    uint32_t v = 0;
    ASSERT_TRUE(capture.GetVolume(dummy, v));
    EXPECT_EQ(v, 32768u);
    CommandOutput("amixer -q -c Dummy sset Mic 40");
    ASSERT_TRUE(capture.GetVolume(dummy, v));
    EXPECT_EQ(v, 39321u);  // (40 + 50) * 65535 / 150
    mic.SetAudioInputDeviceIndex(dummy);
    EXPECT_TRUE(mic.SetMicrophoneVolume(65535));
    EXPECT_EQ(amixerRaw("Mic"), 100);
    EXPECT_EQ(mic.GetVolume(), 65535u);

    // Playback: the Master control of the dummy card's device.
    TZkAudioDeviceCollection playback(0);
    int32_t out = -1;
    for (int32_t i = 0; i < playback.GetAudioDeviceCount(); ++i)
        if (playback.GetAudioDeviceEndpointId(i) == "hw:CARD=Dummy,DEV=0") out = i;
    ASSERT_GE(out, 0);
    EXPECT_EQ(MixerVolumeControl(wdPlayback, out), "Master");
    ASSERT_TRUE(playback.SetVolume(out, 0));
    EXPECT_EQ(amixerRaw("Master"), -50);
    ASSERT_TRUE(playback.GetVolume(out, v));
    EXPECT_EQ(v, 0u);
}

TEST_F(LoopbackCard, WaveOutputPlaysIntoWaveInputAndCloseWaitsForTheCallback) {
    const int32_t capture = CaptureIndex("hw:CARD=Loopback,DEV=1");
    int32_t playback = -1;
    const std::vector<TWaveDeviceCaps> outs = WaveDevices(wdPlayback);
    for (size_t i = 0; i < outs.size(); ++i)
        if (outs[i].EndpointId == "hw:CARD=Loopback,DEV=0") playback = static_cast<int32_t>(i);
    ASSERT_GE(capture, 0);
    ASSERT_GE(playback, 0);
    const TWaveFormat format = MakeWaveFormat(48000, 16, 1);

    std::mutex lock;
    std::vector<int16_t> recorded;
    std::atomic<bool> closed{false}, lateCallback{false}, keepRecording{true};
    std::atomic<int> lastMessage{-1};
    TWaveIn in;
    ASSERT_EQ(in.Open(capture, format,
                      [&](TWaveDevice& D, TWaveMessage M, TWaveBuffer* B) {
                          if (closed) lateCallback = true;
                          lastMessage = M;
                          if (M != wmData) return;
                          {
                              std::lock_guard g(lock);
                              const auto* s = reinterpret_cast<const int16_t*>(B->Data);
                              recorded.insert(recorded.end(), s, s + B->BytesRecorded / 2);
                          }
                          if (keepRecording) D.AddBuffer(*B);
                      }),
              mmOk)
        << in.LastError();
    std::vector<uint8_t> memory[2];
    TWaveBuffer buffers[2];
    for (int i = 0; i < 2; ++i) {
        memory[i].assign(4800 * 2, 0);
        buffers[i].Data = memory[i].data();
        buffers[i].BufferLength = 4800 * 2;
        ASSERT_EQ(in.AddBuffer(buffers[i]), mmUnprepared);
        ASSERT_EQ(in.PrepareHeader(buffers[i]), mmOk);
        ASSERT_EQ(in.AddBuffer(buffers[i]), mmOk);
    }
    ASSERT_EQ(in.Start(), mmOk);

    // One second of tone in four buffers, played by our own output.
    std::atomic<int> played{0};
    TWaveOut out;
    ASSERT_EQ(out.Open(playback, format, [&](TWaveDevice&, TWaveMessage M, TWaveBuffer*) { played += M == wmData; }),
              mmOk)
        << out.LastError();
    std::vector<int16_t> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * 3.14159265358979 * 1000 * i / 48000.0)));
    TWaveBuffer toneBuffers[4];
    for (int i = 0; i < 4; ++i) {
        toneBuffers[i].Data = reinterpret_cast<uint8_t*>(tone.data() + i * 12000);
        toneBuffers[i].BufferLength = 12000 * 2;
        ASSERT_EQ(out.PrepareHeader(toneBuffers[i]), mmOk);
        ASSERT_EQ(out.AddBuffer(toneBuffers[i]), mmOk);
    }
    auto toneRecorded = [&] {
        std::lock_guard g(lock);
        return static_cast<size_t>(
            std::count_if(recorded.begin(), recorded.end(), [](int16_t v) { return std::abs(v) > 100; }));
    };
    ASSERT_TRUE(PumpUntil([&] { return played == 4 && toneRecorded() > 36000; }, 30000))
        << played << " buffers played, " << toneRecorded() << " tone samples recorded";
    {
        std::lock_guard g(lock);
        const auto first = std::find_if(recorded.begin(), recorded.end(), [](int16_t v) { return std::abs(v) > 100; });
        ASSERT_GE(recorded.end() - first, 36000);
        EXPECT_NEAR(test::ZeroCrossingHz(&*first, 36000, 1, 0, 48000), 1000.0, 5.0);
    }
    EXPECT_EQ(out.Close(), mmOk);

    // Closing with buffers queued is refused; a reset hands them back, then close ends the
    // callback thread before it returns.
    keepRecording = false;
    EXPECT_EQ(in.Close(), mmStillPlaying);
    ASSERT_EQ(in.Reset(), mmOk);
    EXPECT_FALSE(buffers[0].InQueue);
    EXPECT_FALSE(buffers[1].InQueue);
    ASSERT_EQ(in.Close(), mmOk);
    closed = true;
    EXPECT_EQ(lastMessage, wmClose);
    PumpUntil([] { return false; }, 200);
    EXPECT_FALSE(lateCallback);
    EXPECT_FALSE(in.IsOpen());
}

TEST_F(LoopbackCard, StoppingInputHandsBackEverythingRecordedSoFar) {
    // One buffer far longer than the device's ring: the input waits for it in long steps, and
    // a stop must still hand it back with what the device recorded up to the stop.
    const int32_t capture = CaptureIndex("hw:CARD=Loopback,DEV=1");
    ASSERT_GE(capture, 0);
    const TWaveFormat format = MakeWaveFormat(48000, 16, 1);
    std::atomic<int> handedBack{0};
    TWaveIn in;
    ASSERT_EQ(in.Open(capture, format, [&](TWaveDevice&, TWaveMessage M, TWaveBuffer*) { handedBack += M == wmData; }),
              mmOk)
        << in.LastError();
    std::vector<uint8_t> memory(48000 * 2 * 4);
    TWaveBuffer buffer;
    buffer.Data = memory.data();
    buffer.BufferLength = static_cast<uint32_t>(memory.size());
    ASSERT_EQ(in.PrepareHeader(buffer), mmOk);
    ASSERT_EQ(in.AddBuffer(buffer), mmOk);
    using Clock = std::chrono::steady_clock;
    const auto beforeStart = Clock::now();
    ASSERT_EQ(in.Start(), mmOk);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto stopping = Clock::now();
    ASSERT_EQ(in.Stop(), mmOk);
    const auto stopped = Clock::now();
    auto framesIn = [](Clock::duration D) { return std::chrono::duration<double>(D).count() * 48000; };
    EXPECT_EQ(handedBack, 1);
    EXPECT_FALSE(buffer.InQueue);
    EXPECT_TRUE(buffer.Done);
    EXPECT_EQ(buffer.BytesRecorded % 2, 0u);
    const double frames = buffer.BytesRecorded / 2.0;
    EXPECT_GE(frames, 0.8 * framesIn(stopping - started)) << "recorded frames lost at the stop";
    EXPECT_LE(frames, framesIn(stopped - beforeStart) + 960);
    ASSERT_EQ(in.Reset(), mmOk);
    EXPECT_EQ(in.UnprepareHeader(buffer), mmOk);
    EXPECT_EQ(in.Close(), mmOk);
}

// Last: the card goes away while recording.
TEST_F(LoopbackCard, ACardThatGoesAwayIsReported) {
    const int32_t device = CaptureIndex("hw:CARD=Loopback,DEV=1");
    ASSERT_GE(device, 0);
    Rig rig(device, 1);
    std::string error;
    rig.mic.OnError = [&](TObject*, const std::string& Message) { error = Message; };
    rig.mic.SetActive(true);
    ASSERT_TRUE(rig.mic.Active()) << rig.mic.LastDeviceError();
    ASSERT_TRUE(PumpUntil([&] { return rig.event.Blocks() >= 1; }, 20000));
    // Unbinding waits until the device is closed, so it runs in the background.
    CommandOutput("(echo snd_aloop.0 > /sys/bus/platform/drivers/snd_aloop/unbind) >/dev/null 2>&1 &");
    ASSERT_TRUE(PumpUntil([&] { return !error.empty(); }, 20000)) << "no error reported";
    EXPECT_NE(error.find("Capture device failed"), std::string::npos) << error;
    rig.mic.SetActive(false);
    EXPECT_FALSE(rig.mic.Active());
    // Without the card the device is gone: opening it again fails cleanly.
    ASSERT_TRUE(PumpUntil([&] { return ReadFile("/proc/asound/cards").find("Loopback") == std::string::npos; }, 20000));
    rig.mic.SetActive(true);
    EXPECT_FALSE(rig.mic.Active());
}

}  // namespace
}  // namespace orbusta
