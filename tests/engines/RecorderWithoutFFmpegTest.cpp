// The recorder on a machine without FFmpeg: a program of its own, so that the libraries are
// unloaded and loaded again before anything used them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engines/MZkCamRecorder.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/media/MZkMediaSource.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

TEST(RecorderWithoutFFmpeg, ActiveFallsBackWithoutAReport) {
    test::TTempFolder empty("orbusta-noffmpeg-");
    TZkAudioSource mic;
    TZkCamRecorder recorder;
    recorder.SetAudioSource(&mic);
    recorder.SetOutputFileName(empty.Path() + "/never.wav");
    int errors = 0;
    recorder.OnError = [&](TObject*, TZkCamErrorSource, int32_t, const std::string&, bool&) { ++errors; };
    ASSERT_FALSE(LoadFFMpegLibraries(empty.Path() + "/"));  // a folder without FFmpeg
    recorder.SetActive(true);
    const bool active = recorder.Active();
    ASSERT_TRUE(LoadFFMpegLibraries("")) << libFFMPEG_dynamic_dll_error;  // the system's again
    EXPECT_FALSE(active);
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(std::filesystem::exists(empty.Path() + "/never.wav"));
    recorder.SetAudioSource(nullptr);
}

}  // namespace
}  // namespace orbusta
