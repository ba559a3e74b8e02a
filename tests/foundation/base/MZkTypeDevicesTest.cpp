// Capture-device list: the best-mode rule, device identity, and a refill on another thread while
// the main thread reads.
#include "foundation/base/MZkTypeDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace orbusta {
namespace {

// Modes are numbered by their position, so a mode's Index and its place in the list agree and the
// expected values below can be read as either.
TZkMVideoDevice DeviceWithModes(const std::vector<std::pair<int32_t, int32_t>>& Sizes) {
    TZkMVideoDevice d;
    int32_t index = 0;
    for (auto [w, h] : Sizes) {
        TZkCamVideoMode m;
        m.Index = index++;
        m.Width = w;
        m.Height = h;
        d.AddVideoMode(m);
    }
    return d;
}

// Modes whose width and height both stay within the request come first, and the one nearest in
// area wins. When none fits, the nearest area among all modes decides, and an empty list answers
// -1.
TEST(MZkMVideoDevice, FindMostAppropriateVideoMode) {
    using Sizes = std::vector<std::pair<int32_t, int32_t>>;
    const Sizes common{{320, 240}, {640, 480}, {1280, 720}};
    struct Case {
        const char* Name;
        Sizes Modes;
        int32_t Width, Height;
        int32_t Expected;
    };
    // For 800x600 (area 480000) 1280x720 is too wide, and 640x480 (307200) is nearer than 320x240
    // (76800), hence 1. In the 660x500 row the larger mode is only 22800 away and 320x240 is
    // 230400 away, yet 0 is expected. In the 32-bit row the requested area is 10000000000; wrapped
    // to 32 bits it becomes 1410065408, and the 100x100 mode would look nearer.
    const Case cases[] = {
        {"between modes: nearest of those not larger", common, 800, 600, 1},
        {"below every mode: nearest area overall", common, 160, 120, 0},
        {"exact size", common, 1280, 720, 2},
        {"above every mode", common, 1920, 1080, 2},
        {"only the width fits the larger mode", common, 700, 400, 0},
        // Not-larger modes are preferred even when a larger one is nearer in area.
        {"not larger beats a nearer larger", {{320, 240}, {660, 500}}, 640, 480, 0},
        {"nearest overall, not the first", {{1280, 720}, {640, 480}}, 160, 120, 1},
        {"exact later in the list wins", {{320, 240}, {640, 480}}, 640, 480, 1},
        {"equal distances keep the first", {{640, 480}, {480, 640}}, 1000, 1000, 0},
        {"rotated size does not fit", {{480, 640}}, 640, 480, 0},
        {"areas beyond 32 bits", {{65535, 65535}, {100, 100}}, 100000, 100000, 0},
        {"no modes", {}, 640, 480, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(DeviceWithModes(c.Modes).FindMostAppropriateVideoMode(c.Width, c.Height), c.Expected);
    }
}

TEST(MZkMVideoDevice, CreationStateAndModeCopies) {
    TZkMVideoDevice d;
    // A new device marks its current mode with a width and height of -1, while a plain
    // TZkCamVideoMode has width 0, so the device must set these itself.
    EXPECT_EQ(d.DeviceCurVideoMode.Index, 0);
    EXPECT_EQ(d.DeviceCurVideoMode.Width, -1);
    EXPECT_EQ(d.DeviceCurVideoMode.Height, -1);
    EXPECT_EQ(d.DeviceCurVideoMode.ColorDepth, 0);
    EXPECT_EQ(d.DeviceCurVideoMode.ColorModel, zkcmOther);
    EXPECT_TRUE(d.DeviceCurVideoMode.VideoFormat.empty());
    EXPECT_EQ(d.GetVideoModeCount(), 0);
    EXPECT_THROW(d.GetVideoModeList(0), EListError);

    TZkCamVideoMode m;
    m.Width = 640;
    m.VideoFormat = "YUY2";
    d.AddVideoMode(m);
    m.Width = 1;  // the list keeps its own copy
    EXPECT_EQ(d.GetVideoModeList(0).Width, 640);
    EXPECT_EQ(d.GetVideoModeList(0).VideoFormat, "YUY2");
    EXPECT_THROW(d.GetVideoModeList(-1), EListError);
}

// A second add of the same name and id is dropped; a difference in either one, even in letter
// case, makes a new device. Of the four adds here three are kept, in the order they came.
TEST(MZkMVideoDeviceList, DevicesAreIdentifiedByNameAndId) {
    TZkMVideoDeviceList list;
    list.AddVideoDevice("Cam", "/dev/video0");
    list.AddVideoDevice("Cam", "/dev/video0");
    EXPECT_EQ(list.GetVideoDeviceCount(), 1);
    list.AddVideoDevice("Cam", "/dev/video1");
    list.AddVideoDevice("cam", "/dev/video0");
    EXPECT_EQ(list.GetVideoDeviceCount(), 3);

    EXPECT_TRUE(list.FindVideoDevice("Cam", "/dev/video1").has_value());
    EXPECT_FALSE(list.FindVideoDevice("CAM", "/dev/video1").has_value());
    EXPECT_FALSE(list.FindVideoDevice("Cam", "/dev/video9").has_value());
    EXPECT_EQ(list.GetVideoDeviceList(2).DeviceName, "cam");
    EXPECT_THROW(list.GetVideoDeviceList(3), EListError);

    // The callable works on the stored device, so its changes show in copies taken afterwards.
    list.ModifyVideoDevice(1, [](TZkMVideoDevice& d) {
        TZkCamVideoMode m;
        m.Width = 320;
        m.Height = 240;
        d.AddVideoMode(m);
        d.DeviceCurVideoMode = m;
    });
    const TZkMVideoDevice copy = list.GetVideoDeviceList(1);
    EXPECT_EQ(copy.GetVideoModeCount(), 1);
    EXPECT_EQ(copy.DeviceCurVideoMode.Width, 320);
    EXPECT_THROW(list.ModifyVideoDevice(5, [](TZkMVideoDevice&) {}), EListError);

    list.Clear();
    EXPECT_EQ(list.GetVideoDeviceCount(), 0);
    EXPECT_FALSE(list.FindVideoDevice("Cam", "/dev/video0").has_value());
}

// The capture thread refills the process-wide list while the main thread reads device copies.
TEST(MZkMVideoDeviceList, RefillOnAnotherThreadWhileReading) {
    TZkMVideoDeviceList& list = VideoDevices();
    EXPECT_EQ(&list, &VideoDevices());
    std::atomic<bool> stop{false};
    // Captures list and stop by reference, so the thread must be joined before this function
    // returns.
    std::thread refill([&] {
        for (int round = 0; round < 300 && !stop; ++round) {
            list.Clear();
            for (int i = 0; i < 4; ++i) {
                list.AddVideoDevice("Cam " + std::to_string(i), "/dev/video" + std::to_string(i));
                // Index i is the device just added: Clear emptied the list and no other thread
                // changes it meanwhile. A reader can still see the device before its mode is
                // there.
                list.ModifyVideoDevice(i, [i](TZkMVideoDevice& d) {
                    TZkCamVideoMode m;
                    m.Width = 160 * (i + 1);
                    m.Height = 120 * (i + 1);
                    d.AddVideoMode(m);
                });
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        const int32_t count = list.GetVideoDeviceCount();
        if (count == 0) continue;
        try {
            const TZkMVideoDevice d = list.GetVideoDeviceList(count - 1);
            EXPECT_FALSE(d.DeviceName.empty());
            // Zero modes is a valid sight between the add and the modify. With a single mode the
            // answer is 0 for any size.
            if (d.GetVideoModeCount() == 1) {
                EXPECT_EQ(d.FindMostAppropriateVideoMode(640, 480), 0);
            }
        } catch (const EListError&) {
            // The list shrank between the two calls: a refill started.
        }
    }
    stop = true;
    refill.join();
    // The list is shared by the whole process, so it is left empty for the tests that follow.
    list.Clear();
}

}  // namespace
}  // namespace orbusta
