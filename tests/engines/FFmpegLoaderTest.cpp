// The loader on this machine's FFmpeg (Debian 12's 5.1): found by the system's search with
// generation Ver5; an empty folder turns FFmpeg off with its reason and the media object stays
// inert; the system's libraries load again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "support/TempFolder.h"

using namespace orbusta;

TEST(FFmpegLoader, FirstQueriesFromSeveralThreadsLoadOnce) {
    std::atomic<int> supported{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (IsSupportedFFmpeg()) ++supported;
            TZkMFFMPEG media(nullptr);  // each thread's object counts against a reload
            if (media.State() != zkffmsInit) --supported;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(supported.load(), 4);
    EXPECT_EQ(ZkFFmpegObjectCount(), 0);
}

TEST(FFmpegLoader, SystemLibrariesAreSupportedAsGenerationVer5) {
    ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
    EXPECT_TRUE(init_ffmpeg);
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver5);
    EXPECT_EQ(zkFFmpegLibAVFormatVersionMajor, 59);
    EXPECT_EQ(dll_av_format, "libavformat.so.59");
    EXPECT_EQ(dll_av_codec, "libavcodec.so.59");
    EXPECT_EQ(dll_av_util, "libavutil.so.57");
    EXPECT_EQ(dll_sws_lib, "libswscale.so.6");
    EXPECT_EQ(dll_swr_lib, "libswresample.so.4");
    EXPECT_EQ(dll_av_device, "libavdevice.so.59");
    EXPECT_EQ(FFMpegDirectory, "");
    // Optional names this FFmpeg no longer has still leave their text behind.
    EXPECT_EQ(libFFMPEG_dynamic_dll_error.rfind("Procedure \"", 0), 0u) << libFFMPEG_dynamic_dll_error;
    EXPECT_EQ(av_ts_make_string(INT64_MIN), "NOPTS");
    EXPECT_EQ(av_ts_make_string(-42), "-42");
    EXPECT_EQ(av_ts_make_time_string(90000, TAVRational{1, 90000}), "1");
    EXPECT_FALSE(av_make_error_string(-2).empty());
    EXPECT_DOUBLE_EQ(av_q2d(zkAV_TIME_BASE_Q), 1e-6);
}

TEST(FFmpegLoader, EmptyFolderTurnsFFmpegOffAndTheSystemSetLoadsAgain) {
    test::TTempFolder folder("zkff_none_");
    ASSERT_FALSE(folder.Path().empty());
    EXPECT_FALSE(LoadFFMpegLibraries(folder.Path() + "/"));
    EXPECT_EQ(libFFMPEG_dynamic_dll_error, "Library not found avformat-");
    EXPECT_FALSE(IsSupportedFFmpeg());
    {
        TZkMFFMPEG media(nullptr);
        int changes = 0;
        media.OnChangeState = [&](TObject*, TZkFFMState) { ++changes; };
        EXPECT_EQ(media.State(), zkffmsNone);
        media.PlayVideo("/does/not/matter.mp4");
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(media.ErrCode(), 0);
    }
    ASSERT_TRUE(LoadFFMpegLibraries("")) << libFFMPEG_dynamic_dll_error;
    EXPECT_TRUE(IsSupportedFFmpeg());
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver5);
    TZkMFFMPEG media(nullptr);
    EXPECT_EQ(media.State(), zkffmsInit);
}
