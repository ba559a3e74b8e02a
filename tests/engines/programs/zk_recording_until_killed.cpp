// Helper program for the recorder's crash tests: records numbered 320x240 frames at 25 fps and
// a 440 Hz tone (44100 Hz mono 16-bit, 100 ms blocks) in real time into a file, until it is
// killed. Usage: zk_recording_until_killed FILE VIDEO_BITRATE
// Prints "recording" once the file is open, then every 100 ms a line "FRAMES SAMPLES": the video
// frames and audio samples handed to the encoders so far. Exits 1 on a bad argument, 2 when the
// recording did not start; stops by itself after 60 s (exit 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engines/MZkCamRecorder.h"
#include "engines/MZkFFMpegThreads.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "tests/engines/RecordingMedia.h"

using namespace orbusta;

using rectest::DrawNumbered;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE VIDEO_BITRATE\n", argv[0]);
        return 1;
    }
    const int bitrate = std::atoi(argv[2]);
    if (bitrate <= 0) return 1;
    TZkAudioSource source;  // the video and the audio source in one
    TZkCamRecorder recorder;
    recorder.SetVideoWidth(320);
    recorder.SetVideoHeight(240);
    recorder.SetVideoBitrate(bitrate);
    recorder.SetVideoSource(&source);
    recorder.SetAudioSource(&source);
    recorder.SetOutputFileName(argv[1]);
    recorder.SetActive(true);
    if (!recorder.IsRecording()) return 2;
    std::printf("recording\n");
    std::fflush(stdout);

    TZkMBitmap frame(320, 240);
    int64_t toneAt = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 60 * 100; ++tick) {  // 10 ms ticks, 60 s at most
        if (tick % 4 == 0) {
            DrawNumbered(frame, tick / 4);
            recorder.RecorderGetImage(&source, &frame, TGUID{}, 0);
        }
        if (tick % 10 == 0) {
            TMemoryStream block;
            rectest::WriteToneBlock(block, toneAt);
            int32_t size = static_cast<int32_t>(block.Size()), rate = rectest::kToneRate, channels = 1;
            TZkBitsPerSample bits = zkbps16;
            source.OutputSound(&block, size, TGUID{}, rate, bits, channels);
            recorder.Lock();
            TZkFFMpegEncode* encode = recorder.Encoder();
            const long long frames = encode ? encode->FFMpeg->EncodedVideoFrames() : -1;
            const long long samples = encode ? encode->FFMpeg->EncodedAudioSamples() : -1;
            recorder.Unlock();
            std::printf("%lld %lld\n", frames, samples);
            std::fflush(stdout);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
    }
    recorder.SetActive(false);
    recorder.SetVideoSource(nullptr);
    recorder.SetAudioSource(nullptr);
    return 0;
}
