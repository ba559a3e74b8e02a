// The GStreamer loader's search and binding rules on stand-in libraries that the test build
// makes (tests/engines/FakeGStreamer.cmake): a missing folder searched again at each attempt, a
// core library without gst_parse_launch, libraries named without the "lib" prefix, a video
// library that lacks a name, and a folder holding only the 0.10 generation. This program never
// loads the system's GStreamer.
#include <gtest/gtest.h>

#include <string>

#include "engines/MZkGStreamer.h"

using namespace orbusta;

namespace {

std::string SetDir(const std::string& Set) { return std::string(ORBUSTA_FAKE_GSTREAMER_DIR) + "/" + Set; }

}  // namespace

TEST(GStreamerFakeLoader, AMissingFolderIsSearchedAgainAtEveryAttempt) {
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(LoadGStreamerLibraries("/nonexistent/gst"));
        EXPECT_FALSE(StartGStreamer.load());
        EXPECT_EQ(libGst_VER, "");
        EXPECT_EQ(GStreamerLoadError().rfind("Library not found /nonexistent/gst/libgstreamer-1.0.so.0, ", 0), 0u)
            << GStreamerLoadError();
    }
    EXPECT_EQ(LibPathGStreamer, "/nonexistent/gst/");
}

TEST(GStreamerFakeLoader, ACoreLibraryWithoutParseLaunchFailsTheLoadAndNamesIt) {
    EXPECT_FALSE(LoadGStreamerLibraries(SetDir("noparse")));
    EXPECT_EQ(libGst_VER, "1.0");
    EXPECT_FALSE(StartGStreamer.load());
    EXPECT_FALSE(IsGSTInit.load());
    EXPECT_EQ(GStreamerLoadError(), "Procedure \"gst_parse_launch\" not found!");
}

TEST(GStreamerFakeLoader, LibrariesWithoutThePrefixAreFoundAndBound) {
    EXPECT_FALSE(LoadGStreamerLibraries(SetDir("noprefix")));
    EXPECT_EQ(LibPrefix, "");
    EXPECT_EQ(libGst_VER, "1.0");
    EXPECT_EQ(libGlib_VER, "2.0");
    // Everything bound; the stand-in's gst_init_check answers false.
    EXPECT_TRUE(StartGStreamer.load());
    EXPECT_FALSE(IsGSTInit.load());
    EXPECT_EQ(GSTVersion, "");
}

TEST(GStreamerFakeLoader, AVideoLibraryThatLacksANameMakesTheOutcomeFinal) {
    EXPECT_FALSE(LoadGStreamerLibraries(SetDir("novideo")));
    EXPECT_TRUE(StartGStreamer.load());
    EXPECT_FALSE(IsGSTInit.load());
    EXPECT_EQ(GStreamerLoadError(), "Procedure \"gst_video_format_to_fourcc\" not found!");
    // The core libraries were found: no new search until the next LoadGStreamerLibraries.
    EXPECT_FALSE(IsSupportedGStreamer());
    EXPECT_EQ(GStreamerLoadError(), "Procedure \"gst_video_format_to_fourcc\" not found!");
}

TEST(GStreamerFakeLoader, OnlyTheOldGenerationIsNotFound) {
    EXPECT_FALSE(LoadGStreamerLibraries(SetDir("old")));
    EXPECT_EQ(libGst_VER, "");
    EXPECT_FALSE(StartGStreamer.load());
    EXPECT_NE(GStreamerLoadError().find("libgstreamer-1.0.so.0"), std::string::npos) << GStreamerLoadError();
}
