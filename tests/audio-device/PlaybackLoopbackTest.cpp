// Playback of received audio on a real ALSA driver: the kernel's loopback card (snd-aloop) in
// the test machine. What the play-sound object writes to hw:Loopback,0 is recorded on
// hw:Loopback,1 and, aligned by cross-correlation (the loopback starts at an offset of its own),
// equals the reference samples; the device's position counts the samples as they are played,
// so the last buffer comes back only once the audio has had its playing time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/MZkPlaySound.h"
#include "platform/winmm/WaveDevice.h"
#include "platform/winmm/WaveDevices.h"
#include "support/CommandOutput.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

constexpr int32_t kRate = 48000;

std::string ReadText(const std::string& Path) {
    std::ifstream f(Path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int32_t DeviceIndex(TWaveDirection Direction, const std::string& Endpoint) {
    const std::vector<TWaveDeviceCaps> devices = WaveDevices(Direction);
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].EndpointId == Endpoint) return static_cast<int32_t>(i);
    return -1;
}

// The lag of Recorded against Reference: first the onset (the loopback records exact silence
// before anything plays), then the best correlation of a window around it.
long BestLag(const std::vector<int16_t>& Recorded, const std::vector<int16_t>& Reference) {
    const auto onset = std::find_if(Recorded.begin(), Recorded.end(), [](int16_t v) { return v != 0; });
    const long guess = static_cast<long>(onset - Recorded.begin());
    const long window = 4800, span = 960;
    long best = guess;
    double bestScore = -1e300;
    for (long lag = std::max(0L, guess - span); lag <= guess + span; ++lag) {
        if (lag + window > static_cast<long>(Recorded.size())) break;
        double score = 0;
        for (long i = 0; i < window; ++i) score += double(Recorded[size_t(lag + i)]) * Reference[size_t(i)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST(PlaybackLoopback, WhatPlaysOnLoopback0IsRecordedOnLoopback1) {
    ASSERT_STREQ(std::getenv("ORBUSTA_TEST_VM") ? std::getenv("ORBUSTA_TEST_VM") : "", "1")
        << "this program needs the kernel test machine (scripts/vm-test.sh runs it there)";
    ASSERT_NE(ReadText("/proc/asound/cards").find("Loopback"), std::string::npos)
        << "no ALSA Loopback card: snd-aloop is not loaded";
    const int32_t playback = DeviceIndex(wdPlayback, "hw:CARD=Loopback,DEV=0");
    const int32_t capture = DeviceIndex(wdCapture, "hw:CARD=Loopback,DEV=1");
    ASSERT_GE(playback, 0);
    ASSERT_GE(capture, 0);

    // The reference: a 1.2 s sweep made by sox, as sox decodes it.
    test::TTempFolder folder{"orbusta-playback-"};
    const std::string wav = folder.Path() + "/sweep.wav";
    CommandOutput("sox -n -r 48000 -b 16 -c 1 '" + wav + "' synth 1.2 sine 300-3000 vol 0.5");
    CommandOutput("sox '" + wav + "' -t raw -e signed -b 16 -L '" + wav + ".raw'");
    std::ifstream rawFile(wav + ".raw", std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(rawFile), std::istreambuf_iterator<char>()};
    ASSERT_EQ(raw.size(), size_t(1.2 * kRate) * 2) << "sox made no sweep";
    std::vector<int16_t> reference(raw.size() / 2);
    std::memcpy(reference.data(), raw.data(), raw.size());

    // Recording on the capture side, two buffers of 100 ms circulating.
    std::mutex lock;
    std::vector<int16_t> recorded;
    std::atomic<bool> keep{true};
    TWaveIn in;
    ASSERT_EQ(in.Open(capture, MakeWaveFormat(kRate, 16, 1),
                      [&](TWaveDevice& D, TWaveMessage M, TWaveBuffer* B) {
                          if (M != wmData) return;
                          {
                              std::lock_guard g(lock);
                              const auto* s = reinterpret_cast<const int16_t*>(B->Data);
                              recorded.insert(recorded.end(), s, s + B->BytesRecorded / 2);
                          }
                          if (keep) D.AddBuffer(*B);
                      }),
              mmOk)
        << in.LastError();
    std::vector<uint8_t> memory[2];
    TWaveBuffer buffers[2];
    for (int i = 0; i < 2; ++i) {
        memory[i].assign(4800 * 2, 0);
        buffers[i].Data = memory[i].data();
        buffers[i].BufferLength = 4800 * 2;
        ASSERT_EQ(in.PrepareHeader(buffers[i]), mmOk);
        ASSERT_EQ(in.AddBuffer(buffers[i]), mmOk);
    }
    ASSERT_EQ(in.Start(), mmOk);

    // The sweep in blocks of 100 ms, as a receiver hands them over.
    TZkPlaySound sound;
    sound.Items.SetAudioDeviceId(playback);
    sound.SetBufferDuration(100);
    sound.SetAudioLatency(200);
    std::vector<std::string> errors;
    sound.SetOnError([&](const std::string& Text) {
        std::lock_guard g(lock);
        errors.push_back(Text);
    });
    const TGUID sender = CreateGUID();
    const size_t blockFrames = kRate / 10;
    const auto started = std::chrono::steady_clock::now();
    for (size_t at = 0; at < reference.size(); at += blockFrames) {
        TMemoryStream block;
        block.Write(reference.data() + at, int64_t(blockFrames * 2));
        block.SetPosition(0);
        sound.PlayAudio(sender, 0, block, int32_t(blockFrames * 2), int64_t(at * 1000 / kRate), 100, kRate, zkbps16, 1,
                        false, true);
    }
    ASSERT_TRUE(PumpUntil([&] { return sound.GetPosition(sender, 0) >= int64_t(reference.size()); }, 20000))
        << "played " << sound.GetPosition(sender, 0) << " of " << reference.size() << " samples";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Counted as played, not as written: the position cannot run ahead of the playing time.
    EXPECT_GE(took, 0.9 * 1.2) << "the position ran ahead of the audio";
    // Half a second more of recording, then the capture ends.
    EXPECT_TRUE(PumpUntil(
        [&] {
            std::lock_guard g(lock);
            return recorded.size() >= size_t((took + 0.5) * kRate);
        },
        20000));
    keep = false;
    ASSERT_EQ(in.Reset(), mmOk);
    ASSERT_EQ(in.Close(), mmOk);
    sound.DeleteGUID(sender, 0);
    {
        std::lock_guard g(lock);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    std::lock_guard g(lock);
    const long lag = BestLag(recorded, reference);
    // The first tenth of a second matches sample for sample at the lag found. The emulated
    // machine's software CPU can fall behind and leave a hole in a playback, so the rest is
    // checked in 50 ms pieces, each found again exactly in the recording after the previous
    // one: nearly every piece must be there, in order.
    ASSERT_LE(size_t(lag) + kRate / 10, recorded.size()) << "the recording ends too soon after the onset";
    EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + kRate / 10, recorded.begin() + lag))
        << "the first 100 ms differ after a lag of " << lag;
    const size_t piece = kRate / 20;
    size_t from = size_t(lag), found = 0, holes = 0;
    for (size_t at = 0; at + piece <= reference.size(); at += piece) {
        const auto it = std::search(recorded.begin() + std::ptrdiff_t(from),
                                    recorded.begin() + std::ptrdiff_t(std::min(recorded.size(), from + 2 * kRate)),
                                    reference.begin() + std::ptrdiff_t(at),
                                    reference.begin() + std::ptrdiff_t(at + piece));
        if (it == recorded.end() || size_t(it - recorded.begin()) + piece > recorded.size()) continue;
        const size_t pos = size_t(it - recorded.begin());
        holes += pos != from;
        from = pos + piece;
        ++found;
    }
    const size_t pieces = reference.size() / piece;
    EXPECT_GE(found, pieces - pieces / 10)
        << found << " of " << pieces << " pieces of 50 ms found, " << holes << " holes";
    RecordProperty("holes", int(holes));
}

}  // namespace
}  // namespace orbusta
