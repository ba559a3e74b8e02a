// The receiver's own playback end to end: microphones playing sox-made WAV files stream
// through senders to one receiver over TCP on 127.0.0.1, and the receiver plays them on the
// virtual output. What the output played equals the WAV's samples as sox decodes them (amplified
// by the microphone's VolumeMultiplier, which leaves factors below 2.0 alone), in one run without
// underruns; the device volume scales them; Mute plays nothing; a stopped receiver keeps no
// stream.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/MZkMicrophone.h"
#include "platform/winmm/VirtualOutput.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "support/CommandOutput.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

std::vector<uint8_t> ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// 16-bit little-endian samples times Factor, rounded and clamped as the amplifier does.
std::vector<uint8_t> Amplified(std::vector<uint8_t> S, double Factor) {
    if (Factor < 2.0) return S;
    for (size_t i = 0; i + 1 < S.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, &S[i], 2);
        v = int16_t(std::clamp(std::nearbyint(v * Factor), -32768.0, 32767.0));
        std::memcpy(&S[i], &v, 2);
    }
    return S;
}

// One microphone on the WAV file streaming through its own sender.
struct TMicSender {
    TMicSender(const std::string& Wav, double Multiplier, uint16_t Port) {
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(Wav);
        mic.SetBufferDuration(100);
        mic.SetWavUseOptions(true);  // the amplifier runs on the WAV path too
        mic.SetNoiseReduction(false);
        mic.SetSoundMinLevel(0);
        mic.SetSoundIgnoreInterval(0);
        mic.SetVolumeMultiplier(Multiplier);
        sender.SetReceiverHost("127.0.0.1");
        sender.SetReceiverPort(Port);
        sender.SetProtocol(zkpTCP);
        sender.SetAudioSource(&mic);
        sender.OnConnected = [this](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    }
    ~TMicSender() {
        mic.SetActive(false);
        sender.SetActive(false);
        sender.SetAudioSource(nullptr);
    }
    TZkMicrophone mic;
    TZkCamSender sender;
    std::atomic<int> connected{0};
};

class ReceiverPlayback : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(CommandOutput("command -v sox"), "") << "sox is not installed (scripts/setup.sh installs it)";
        TVirtualOutput::Clear();
        Port = test::FreeLoopbackPort(SOCK_STREAM);
        Receiver = std::make_unique<TZkCamReceiver>();
        Receiver->SetProtocol(zkpTCP);
        Receiver->SetPort(Port);
        Receiver->PlaySound().Items.SetAudioDeviceId(VirtualOutputIndex());
        Receiver->PlaySound().SetOnError([](const std::string& Text) { ADD_FAILURE() << Text; });
        Receiver->OnDecodeAudio = [this](TObject*, TMemoryStream*, int32_t&, uint16_t, int64_t&, uint32_t&, int32_t&,
                                         TZkBitsPerSample&, int32_t&, bool&) { ++Blocks; };
        Receiver->SetActive(true);
    }
    void TearDown() override {
        Receiver.reset();
        TVirtualOutput::Clear();
    }
    // A WAV of Seconds of a two-tone signal, 16-bit stereo at 16 kHz, and its samples as sox
    // decodes them.
    std::string MakeWav(const std::string& Name, double Seconds, std::vector<uint8_t>& Samples) {
        const std::string path = Folder.Path() + "/" + Name + ".wav";
        CommandOutput("sox -n -r 16000 -b 16 -c 2 '" + path + "' synth " + std::to_string(Seconds) +
                      " sine 440 sine 1250 vol 0.45");
        CommandOutput("sox '" + path + "' -t raw -e signed -b 16 -L '" + path + ".raw'");
        Samples = ReadAll(path + ".raw");
        EXPECT_EQ(Samples.size(), size_t(Seconds * 16000) * 4) << "sox made no " << path;
        return path;
    }
    // Starts the senders and their microphones (a sender connects with its first block).
    void Stream(std::vector<std::unique_ptr<TMicSender>>& Mics) {
        for (auto& m : Mics) m->sender.SetActive(true);
        for (auto& m : Mics) m->mic.SetActive(true);
    }
    // Waits until the virtual output has played Count streams of Bytes each.
    bool Played(size_t Count, size_t Bytes) {
        return PumpUntil(
            [&] {
                const auto all = TVirtualOutput::Streams();
                return all.size() >= Count &&
                       std::all_of(all.begin(), all.end(), [&](auto& s) { return s.Samples.size() >= Bytes; });
            },
            20000);
    }

    test::TTempFolder Folder{"orbusta-playback-"};
    uint16_t Port = 0;
    std::atomic<int> Blocks{0};  // audio blocks the receiver decoded
    std::unique_ptr<TZkCamReceiver> Receiver;
};

TEST_F(ReceiverPlayback, WavSamplesPlayExactlyWithTheMicrophonesAmplification) {
    std::vector<uint8_t> samples;
    const std::string wav = MakeWav("tones", 1.0, samples);
    const double factors[] = {1.0, 1.5, 2.0, 3.0};
    std::vector<std::unique_ptr<TMicSender>> mics;
    for (double f : factors) mics.push_back(std::make_unique<TMicSender>(wav, f, Port));
    Stream(mics);
    ASSERT_TRUE(Played(4, samples.size())) << TVirtualOutput::Streams().size() << " streams played";
    for (auto& m : mics) EXPECT_GE(m->connected, 1) << "connected to 127.0.0.1:" << Port;
    std::vector<TVirtualOutputStream> streams = TVirtualOutput::Streams();
    ASSERT_EQ(streams.size(), 4u);
    // 1.0 and 1.5 give the file's samples, 2.0 and 3.0 their amplified values.
    int same = 0, doubled = 0, tripled = 0;
    const std::vector<uint8_t> x2 = Amplified(samples, 2.0), x3 = Amplified(samples, 3.0);
    for (const TVirtualOutputStream& s : streams) {
        SCOPED_TRACE(testing::Message() << "stream " << s.Id);
        EXPECT_EQ(s.SamplesPerSec, 16000u);
        EXPECT_EQ(s.Channels, 2);
        ASSERT_EQ(s.Samples.size(), samples.size());
        same += s.Samples == samples;
        doubled += s.Samples == x2;
        tripled += s.Samples == x3;
        EXPECT_EQ(s.Underruns, 0u);
        EXPECT_EQ(s.Runs.size(), 1u) << "the playback had a gap";
    }
    EXPECT_EQ(same, 2);
    EXPECT_EQ(doubled, 1);
    EXPECT_EQ(tripled, 1);
    EXPECT_EQ(Receiver->PlaySound().Items.Count(), 4u);
    // A stopped receiver leaves no stream behind.
    Receiver->SetActive(false);
    EXPECT_EQ(Receiver->PlaySound().Items.Count(), 0u);
    EXPECT_EQ(TVirtualOutput::OpenCount(), 0u);
}

TEST_F(ReceiverPlayback, DeviceVolumeScalesWhatPlaysAndMutePlaysNothing) {
    std::vector<uint8_t> samples;
    const std::string wav = MakeWav("short", 0.5, samples);
    Receiver->SetVolume(30000);
    EXPECT_EQ(Receiver->GetVolume(), 30000);
    {
        std::vector<std::unique_ptr<TMicSender>> mics;
        mics.push_back(std::make_unique<TMicSender>(wav, 1.0, Port));
        Stream(mics);
        ASSERT_TRUE(Played(1, samples.size()));
    }
    std::vector<uint8_t> want = samples;
    ScaleSamples(want.data(), uint32_t(want.size()), 16, 30000);
    EXPECT_EQ(TVirtualOutput::Streams().at(0).Samples, want);

    Receiver->SetMute(true);
    EXPECT_TRUE(Receiver->PlaySound().Mute());
    const int before = Blocks;
    std::vector<std::unique_ptr<TMicSender>> mics;
    mics.push_back(std::make_unique<TMicSender>(wav, 1.0, Port));
    Stream(mics);
    ASSERT_TRUE(PumpUntil([&] { return Blocks >= before + 3; }))
        << "the muted receiver got " << Blocks - before << " blocks";
    EXPECT_EQ(TVirtualOutput::Streams().size(), 1u) << "a muted receiver opened a device";
    EXPECT_EQ(TVirtualOutput::Streams().at(0).Samples.size(), samples.size());
}

}  // namespace
}  // namespace orbusta
