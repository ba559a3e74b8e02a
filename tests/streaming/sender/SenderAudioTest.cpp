// Audio through the sender to another process: WAV files made by sox (16-bit stereo 44100 Hz,
// 8-bit mono 8000 Hz) are fed block by block through an application audio source to a sender,
// whose records reach a receiver in the helper program zk_audio_receiver; its audio output
// records what it is given. The samples equal `sox in.wav -t raw -` byte for byte and every
// block's duration is GetTrackMSec of its size.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/media/MZkMediaSource.h"
#include "streaming/sender/MZkSender.h"
#include "support/ChildProcess.h"
#include "support/CommandOutput.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// An audio source the application feeds: each block goes through the source's fan-out.
class TAppSound : public TZkAudioSource {};

std::vector<uint8_t> ReadAll(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct TAudioCase {
    const char* Name;
    const char* SoxMake;  // sox arguments that make the WAV file (its path follows)
    int32_t Rate;
    TZkBitsPerSample Bits;
    int32_t Channels;
};

class SenderAudio : public testing::TestWithParam<TAudioCase> {};

TEST_P(SenderAudio, SamplesArriveAsSoxReadsThem) {
    const TAudioCase& c = GetParam();
    const std::string base = testing::TempDir() + "zk_audio_" + std::to_string(::getpid()) + "_" + c.Name;
    const std::string wav = base + ".wav", raw = base + ".raw", out = base + ".out";
    ASSERT_EQ(test::CommandOutput(std::string("sox ") + c.SoxMake + " " + wav + " synth 1.3 sine 300-900 && echo ok"),
              "ok\n")
        << "sox could not make the test file";
    ASSERT_EQ(test::CommandOutput("sox " + wav + " -t raw " + raw + " && echo ok"), "ok\n");
    const std::vector<uint8_t> samples = ReadAll(raw);
    ASSERT_GT(samples.size(), 10000u);

    const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
    test::TChildProcess child("zk_audio_receiver", {std::to_string(port), out, std::to_string(samples.size())});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(PumpUntil(
        [&] {
            const int probe = test::ConnectLoopback(port);
            if (probe >= 0) ::close(probe);
            return probe >= 0;
        },
        20000))
        << "the receiver process never listened";

    TAppSound sound;
    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetProtocol(zkpTCP);
    sender->SetAudioSource(&sound);
    sender->SetActive(true);
    // Blocks of 100 ms, the last one shorter.
    const int32_t frameBytes = c.Channels * (c.Bits == zkbps16 ? 2 : 1);
    const size_t block = size_t(c.Rate / 10 * frameBytes);
    for (size_t at = 0; at < samples.size(); at += block) {
        TMemoryStream s;
        const size_t n = std::min(block, samples.size() - at);
        s.Write(samples.data() + at, int64_t(n));
        s.SetPosition(0);
        int32_t size = int32_t(n), rate = c.Rate, channels = c.Channels;
        TZkBitsPerSample bits = c.Bits;
        sound.OutputSound(&s, size, TGUID{}, rate, bits, channels);
    }
    ASSERT_TRUE(child.Reap(60000)) << "the receiver did not get every sample";
    EXPECT_TRUE(child.ExitedCleanly());
    sender->SetActive(false);
    sender.reset();

    EXPECT_EQ(ReadAll(out), samples) << "the recorded samples differ from sox's";
    int blocks = 0;
    for (const std::string& line : child.Lines()) {
        if (line.rfind("block ", 0) != 0) continue;
        int size = 0, rate = 0, bits = 0, channels = 0;
        unsigned duration = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "block size=%d duration=%u rate=%d bits=%d channels=%d", &size, &duration,
                              &rate, &bits, &channels),
                  5)
            << line;
        EXPECT_EQ(rate, c.Rate);
        EXPECT_EQ(bits, (c.Bits == zkbps16 ? 2 : 1) * 8);
        EXPECT_EQ(channels, c.Channels);
        EXPECT_EQ(int64_t(duration), GetTrackMSec(size, c.Rate, c.Bits, c.Channels)) << line;
        ++blocks;
    }
    EXPECT_GE(blocks, 1);
    for (const auto& p : {wav, raw, out}) std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SenderAudio,
    testing::Values(TAudioCase{"Stereo16At44100", "-n -r 44100 -c 2 -b 16 -e signed-integer", 44100, zkbps16, 2},
                    TAudioCase{"Mono8At8000", "-n -r 8000 -c 1 -b 8 -e unsigned-integer", 8000, zkbps8, 1}),
    [](const testing::TestParamInfo<TAudioCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace orbusta
