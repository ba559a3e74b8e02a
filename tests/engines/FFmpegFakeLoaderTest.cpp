// The loader's search, binding and generation rules on stand-in libraries that the test build
// makes (tests/engines/FakeFFmpeg.cmake): counting majors down, the avdevice 60 gap, the old
// frame allocator, a missing required name, a folder filled in later, the reload refusal, and
// the capability lists without a usable FFmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegLists.h"
#include "foundation/base/MZkThreadBase.h"
#include "support/TempFolder.h"

using namespace orbusta;

namespace {

// The result has no trailing slash, so SetDir("ver2") ends in "/ver2" and the loader has to add
// the delimiter before a library name.
std::string SetDir(const std::string& Set) { return std::string(ORBUSTA_FAKE_FFMPEG_DIR) + "/" + Set; }

// Gives an empty string when getcwd fails, for instance on a path longer than the buffer. The
// tests take one value before a load and compare it with a second one taken after it.
std::string CurrentDir() {
    char buf[PATH_MAX] = {};
    return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// The sizes are compared first because the subtraction is unsigned: for a Text shorter than Tail
// it would wrap to a huge position and compare would throw.
bool EndsWith(const std::string& Text, const std::string& Tail) {
    return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

}  // namespace

TEST(FFmpegFakeLoader, NewerSetIsFoundByCountingDownButRefusedForItsMajors) {
    std::string cwd = CurrentDir();
    // The load answers false and yet init_ffmpeg ends up true, so the two have to be read
    // separately: the names were bound, and the refusal comes from the version check that fills in
    // the error text.
    EXPECT_FALSE(LoadFFMpegLibraries(SetDir("set60")));
    EXPECT_TRUE(init_ffmpeg) << libFFMPEG_dynamic_dll_error;
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver6);
    EXPECT_EQ(zkFFmpegLibAVFormatVersionMajor, 60);
    // The majors of one set differ from library to library: avformat and avcodec 60 go with avutil
    // 58, swscale 7 and swresample 4. A search with one common major would miss the last three.
    EXPECT_TRUE(EndsWith(dll_av_format, "/libavformat.so.60")) << dll_av_format;
    EXPECT_TRUE(EndsWith(dll_av_codec, "/libavcodec.so.60")) << dll_av_codec;
    EXPECT_TRUE(EndsWith(dll_av_util, "/libavutil.so.58")) << dll_av_util;
    EXPECT_TRUE(EndsWith(dll_sws_lib, "/libswscale.so.7")) << dll_sws_lib;
    EXPECT_TRUE(EndsWith(dll_swr_lib, "/libswresample.so.4")) << dll_swr_lib;
    EXPECT_EQ(dll_av_device, "") << "avdevice 60 is never tried";
    EXPECT_NE(libFFMPEG_dynamic_dll_error.find("another version"), std::string::npos) << libFFMPEG_dynamic_dll_error;
    EXPECT_NE(libFFMPEG_dynamic_dll_error.find("avformat 60"), std::string::npos) << libFFMPEG_dynamic_dll_error;
    // Never half-used: not supported, and media objects stay inert.
    EXPECT_FALSE(IsSupportedFFmpeg());
    TZkMFFMPEG media(nullptr);
    EXPECT_EQ(media.State(), zkffmsNone);
    media.PlayVideo("/nonexistent.mp4");
    EXPECT_EQ(media.State(), zkffmsNone);
    // A refused load leaves the directory empty, while the accepted load of set59 further down
    // records the folder there.
    EXPECT_EQ(FFMpegDirectory, "");
    EXPECT_EQ(CurrentDir(), cwd);
}

TEST(FFmpegFakeLoader, OldFrameAllocatorGivesTheOlderGenerations) {
    LoadFFMpegLibraries(SetDir("ver2"));
    EXPECT_TRUE(init_ffmpeg) << libFFMPEG_dynamic_dll_error;
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver2);
    EXPECT_EQ(dll_swr_lib, "") << "a missing swresample does not stop the load";

    // The second load runs in the same process with no media object alive, so it replaces the
    // state of the first: the generation moves from zkffmpeg_Ver2 to zkffmpeg_Ver1.
    LoadFFMpegLibraries(SetDir("ver1"));
    EXPECT_TRUE(init_ffmpeg) << libFFMPEG_dynamic_dll_error;
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver1);
}

TEST(FFmpegFakeLoader, SwresampleWithoutARequiredNameFailsTheLoad) {
    // An absent swresample is tolerated, as the ver2 set shows, but one that is present and lacks
    // a required name fails the whole load.
    EXPECT_FALSE(LoadFFMpegLibraries(SetDir("swrmissing")));
    EXPECT_FALSE(init_ffmpeg);
    EXPECT_EQ(libFFMPEG_dynamic_dll_error, "Procedure \"swr_get_delay\" not found!");
    EXPECT_FALSE(IsSupportedFFmpeg());
}

TEST(FFmpegFakeLoader, FolderFilledInLaterLoadsOnlyWhenAskedAgainAndReloadWaitsForMediaObjects) {
    test::TTempFolder folder("zkff_empty_");
    // With an empty path the copy below would write to the root directory, so the test has to stop
    // here.
    ASSERT_FALSE(folder.Path().empty());
    std::string cwd = CurrentDir();
    EXPECT_FALSE(LoadFFMpegLibraries(folder.Path()));
    EXPECT_EQ(libFFMPEG_dynamic_dll_error, "Library not found avformat-");
    EXPECT_FALSE(IsSupportedFFmpeg());

    for (const auto& entry : std::filesystem::directory_iterator(SetDir("set59")))
        std::filesystem::copy_file(entry.path(), folder.Path() + "/" + entry.path().filename().string());
    EXPECT_FALSE(IsSupportedFFmpeg()) << "no new search without an explicit load";

    // The folder is given without a trailing delimiter; it is joined with one.
    ASSERT_TRUE(LoadFFMpegLibraries(folder.Path())) << libFFMPEG_dynamic_dll_error;
    EXPECT_EQ(zkFFMPEG, zkffmpeg_Ver5);
    EXPECT_EQ(FFMpegDirectory, folder.Path() + "/");
    EXPECT_EQ(dll_av_format, folder.Path() + "/libavformat.so.59");
    EXPECT_EQ(CurrentDir(), cwd) << "loading never changes the current directory";
    // getenv may return null, and a std::string must not be built from that. The rfind with
    // position 0 is a starts-with test: 0 means the loaded folder stands first in PATH, followed
    // by a colon.
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    EXPECT_EQ(path.rfind(folder.Path() + ":", 0), 0u) << path;
    EXPECT_TRUE(IsSupportedFFmpeg());

    {
        // The inner scope matters: the object's lifetime is what makes the reload refuse, and it
        // has to end before the last load of this test can succeed.
        TZkMFFMPEG media(nullptr);
        EXPECT_EQ(media.State(), zkffmsInit);
        EXPECT_FALSE(LoadFFMpegLibraries(folder.Path()));
        EXPECT_NE(libFFMPEG_dynamic_dll_error.find("media objects"), std::string::npos) << libFFMPEG_dynamic_dll_error;
        EXPECT_TRUE(IsSupportedFFmpeg()) << "the refused reload left the loaded libraries alone";
    }
    EXPECT_TRUE(LoadFFMpegLibraries(folder.Path())) << libFFMPEG_dynamic_dll_error;
    EXPECT_TRUE(IsSupportedFFmpeg());
}

// The second argument selects the operation: 0 creates, 1 obtains, 2 releases and 3 destroys.
// Success is 0, an empty slot gives 1 and a null slot pointer gives -1.
TEST(FFmpegFakeLoader, LockManagerCreatesObtainsReleasesAndDestroys) {
    EXPECT_EQ(FFmpegLockManager(nullptr, 0), -1);
    void* slot = nullptr;
    EXPECT_EQ(FFmpegLockManager(&slot, 1), 1) << "obtain on an empty slot";
    EXPECT_EQ(FFmpegLockManager(&slot, 2), 1) << "release on an empty slot";
    EXPECT_EQ(FFmpegLockManager(&slot, 0), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(FFmpegLockManager(&slot, 1), 0);
    EXPECT_EQ(FFmpegLockManager(&slot, 2), 0);
    EXPECT_EQ(FFmpegLockManager(&slot, 3), 0);
    EXPECT_EQ(slot, nullptr);
}

// Without FFmpeg the lists are empty (no first item either) and the walks answer false.
TEST(FFmpegFakeLoader, CapabilityListsAreEmptyWithoutFFmpeg) {
    // The loader's state is global, so libraries from an earlier test could still be loaded. A
    // load that must fail puts the process into the state the rest of the test relies on.
    ASSERT_FALSE(LoadFFMpegLibraries("/nonexistent/ffmpeg/"));
    ASSERT_FALSE(IsSupportedFFmpeg());
    TStringList list, more;
    // The stale item shows that a list is cleared even when there is nothing to put into it.
    list.Add("stale");
    GetListOfAvailableFFmpegVideoCodecs(list, "(none)", true);
    EXPECT_EQ(list.Count(), 0);
    GetListOfAvailableFFmpegAudioCodecs(list, "(none)");
    EXPECT_EQ(list.Count(), 0);
    GetListOfAvailableFFmpegFileFormats(list);
    GetListOfAvailableSampleFormats(zkacAAC, list);
    GetListOfAvailableSampleRates(zkacAMR, zksf16, list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(GetListOfVideoDecoders(list, &more));
    EXPECT_FALSE(GetListOfAudioEncoders(list, nullptr));
    more.Add("kept");
    EXPECT_FALSE(GetListOfVideoInputFormats(nullptr, &more));
    ASSERT_EQ(more.Count(), 1) << "a device list is left untouched";
    EXPECT_EQ(more.Strings(0), "kept");
}
