// Playback of received audio on a real ALSA driver: the kernel's loopback card (snd-aloop) in
// the test machine. What the play-sound object writes to hw:Loopback,0 is recorded on
// hw:Loopback,1 and, aligned by cross-correlation (the loopback starts at an offset of its own),
// equals the reference samples; the device's position counts the samples as they are played,
// so the last buffer comes back only once the audio has had its playing time. The wave output
// itself pauses, resets, counts its position and scales its samples on the card.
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
#include <thread>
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

TEST(PlaybackLoopback, WaveOutputPausesResetsCountsAndScalesOnTheCard) {
    ASSERT_STREQ(std::getenv("ORBUSTA_TEST_VM") ? std::getenv("ORBUSTA_TEST_VM") : "", "1")
        << "this program needs the kernel test machine (scripts/vm-test.sh runs it there)";
    const int32_t playback = DeviceIndex(wdPlayback, "hw:CARD=Loopback,DEV=0");
    const int32_t capture = DeviceIndex(wdCapture, "hw:CARD=Loopback,DEV=1");
    ASSERT_GE(playback, 0);
    ASSERT_GE(capture, 0);
    const TWaveFormat format = MakeWaveFormat(kRate, 16, 1);

    // Recording the capture side throughout: the loudest sample of each 50 ms buffer, in the
    // order the buffers came. The capture side can run well behind the output on a loaded
    // machine, so what it heard is read from this record rather than at a moment of playing.
    std::mutex peaksLock;
    std::vector<int> peaks;
    std::atomic<bool> keep{true};
    TWaveIn in;
    ASSERT_EQ(in.Open(capture, format,
                      [&](TWaveDevice& D, TWaveMessage M, TWaveBuffer* B) {
                          if (M != wmData) return;
                          const auto* s = reinterpret_cast<const int16_t*>(B->Data);
                          int peak = 0;
                          for (uint32_t i = 0; i < B->BytesRecorded / 2; ++i)
                              peak = std::max(peak, std::abs(int(s[i])));
                          {
                              std::lock_guard<std::mutex> g(peaksLock);
                              peaks.push_back(peak);
                          }
                          if (keep) D.AddBuffer(*B);
                      }),
              mmOk)
        << in.LastError();
    // The index of the last buffer louder than 14000 (-1: none yet).
    auto lastLoud = [&] {
        std::lock_guard<std::mutex> g(peaksLock);
        for (size_t i = peaks.size(); i-- > 0;)
            if (peaks[i] > 14000) return int(i);
        return -1;
    };
    // The buffers after the last loud one that carry tone at about half its amplitude, in a
    // row (the silence between the two plays skipped).
    auto halfRun = [&] {
        const int from = lastLoud();
        std::lock_guard<std::mutex> g(peaksLock);
        size_t i = size_t(from + 1);
        while (i < peaks.size() && peaks[i] < 1000) ++i;
        int run = 0;
        for (; i < peaks.size() && peaks[i] > 7000 && peaks[i] < 9000; ++i) ++run;
        return run;
    };
    auto peaksText = [&] {
        std::lock_guard<std::mutex> g(peaksLock);
        std::string text;
        for (int p : peaks) text += std::to_string(p) + " ";
        return text;
    };
    std::vector<uint8_t> memory[2];
    TWaveBuffer buffers[2];
    for (int i = 0; i < 2; ++i) {
        memory[i].assign(2400 * 2, 0);
        buffers[i].Data = memory[i].data();
        buffers[i].BufferLength = 2400 * 2;
        ASSERT_EQ(in.PrepareHeader(buffers[i]), mmOk);
        ASSERT_EQ(in.AddBuffer(buffers[i]), mmOk);
    }
    ASSERT_EQ(in.Start(), mmOk);

    // Four buffers of 250 ms of a full-scale-ish 1 kHz tone (peak 16000).
    std::vector<int16_t> tone(kRate);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(16000 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / kRate)));
    std::atomic<int> done{0};
    TWaveBuffer out[4];
    TWaveOut wave;
    ASSERT_EQ(wave.Open(playback, format, [&](TWaveDevice&, TWaveMessage M, TWaveBuffer*) { done += M == wmData; }),
              mmOk)
        << wave.LastError();
    auto position = [&] {
        uint64_t p = 0;
        EXPECT_EQ(wave.GetPosition(p), mmOk);
        return p;
    };
    auto queue = [&] {
        for (int i = 0; i < 4; ++i) {
            out[i].Data = reinterpret_cast<uint8_t*>(tone.data() + i * (kRate / 4));
            out[i].BufferLength = kRate / 4 * 2;
            ASSERT_EQ(wave.PrepareHeader(out[i]), mmOk);
            ASSERT_EQ(wave.AddBuffer(out[i]), mmOk);
        }
    };
    queue();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return position() >= uint64_t(kRate / 5); }, 10000));
    EXPECT_EQ(done, 0) << "a 250 ms buffer came back within its first 200 ms";
    ASSERT_EQ(wave.Pause(), mmOk);
    const uint64_t held = position();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(position(), held) << "a paused output played on";
    ASSERT_EQ(wave.Restart(), mmOk);
    ASSERT_TRUE(PumpUntil([&] { return done == 4; }, 20000)) << done << " of 4 buffers came back";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(took, 0.9 * (1.0 + 0.4)) << "the buffers came back before their playing time and the pause";
    EXPECT_GE(position(), uint64_t(kRate));
    ASSERT_TRUE(PumpUntil([&] { return lastLoud() >= 0; }, 10000))
        << "the tone did not reach the capture side: " << peaksText();

    // At half volume the card gets half the amplitude.
    ASSERT_EQ(wave.Reset(), mmOk);
    EXPECT_EQ(position(), 0u);
    ASSERT_EQ(wave.SetVolume(32768), mmOk);
    done = 0;
    queue();
    ASSERT_TRUE(PumpUntil([&] { return position() >= uint64_t(3 * kRate / 4); }, 10000));
    // A reset while playing hands every buffer back at once and starts the position again.
    ASSERT_EQ(wave.Reset(), mmOk);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(position(), 0u);
    for (TWaveBuffer& b : out) EXPECT_FALSE(b.InQueue);
    // At least 750 ms of half-volume tone were played: 300 ms of it heard at half amplitude.
    EXPECT_TRUE(PumpUntil([&] { return halfRun() >= 6; }, 10000))
        << "50 ms capture peaks (the loud play, then the half-volume one): " << peaksText();
    ASSERT_EQ(wave.Close(), mmOk);
    keep = false;
    ASSERT_EQ(in.Reset(), mmOk);
    ASSERT_EQ(in.Close(), mmOk);
}

}  // namespace
}  // namespace orbusta
