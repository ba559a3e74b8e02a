// The camera's own detection members against the simulated cameras: the single maker probes
// and their OnCommandStart in both command modes, the table probe, the preparation and its
// OnPrepared, the model-table URL checks and the plain HTTP download.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ipcam/control/MZkIPCamAPI.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/rtl/Streams.h"
#include "support/MainLoop.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

// Points the camera at a simulated one on this machine. The default login is the one the simulated
// cameras are expected to accept as admin; a test that needs the camera's own login to be useless
// passes another.
void Address(TZkCamera& Camera, uint16_t Port, const std::string& User = "admin",
             const std::string& Password = "admin-pw") {
    Camera.SetCameraHost("127.0.0.1");
    Camera.SetCameraPort(Port);
    Camera.SetUserName(User);
    Camera.SetUserPassword(Password);
    // A loaded machine may keep a simulated camera's answer waiting past the medium time-out.
    Camera.SetSearchHTTPTimeOut(zktLong);
}

// Collects event statuses in the order they fire, 0 for success and 1 for failure. The handler
// keeps a pointer to this object, so it must stay in place for as long as the camera may fire the
// event.
struct TEvents {
    std::vector<int32_t> Status;
    TZkCamDoneEvent Handler() {
        return [this](TObject*, int32_t S) { Status.push_back(S); };
    }
};

// Each probe against each kind of camera: only its own maker answers, and in wait mode the
// event has fired with the same outcome before the call returns.
TEST(CameraProbes, EachMakerProbeAnswersOnlyForItsOwnMaker) {
    using TProbe = bool (TZkCamera::*)(const std::string&, uint16_t);
    // The names are matched with the second column of kinds to decide which probe should succeed.
    const std::pair<const char*, TProbe> probes[] = {{"IsFoscam", &TZkCamera::IsFoscam},
                                                     {"IsPanasonic", &TZkCamera::IsPanasonic},
                                                     {"IsDLink", &TZkCamera::IsDLink},
                                                     {"IsAxis", &TZkCamera::IsAxis}};
    // Both Foscam kinds belong to one probe, and the empty name of "plain" matches none. Six kinds
    // by four probes make 24 calls, of which five should succeed.
    const std::pair<const char*, const char*> kinds[] = {{"foscam1", "IsFoscam"},      {"foscam2", "IsFoscam"},
                                                         {"panasonic", "IsPanasonic"}, {"dlink", "IsDLink"},
                                                         {"axis", "IsAxis"},           {"plain", ""}};
    for (const auto& [kind, own] : kinds) {
        TSimCamera sim(kind);
        TZkCamera camera;
        Address(camera, sim.Port());
        // One camera goes through all four probes, so nothing a probe leaves behind may change the
        // next answer. On foscam1 the first probe succeeds and the other three must still fail.
        for (const auto& [name, probe] : probes) {
            SCOPED_TRACE(std::string(name) + " on " + kind);
            TEvents events;
            camera.OnCommandStart = events.Handler();
            const bool expected = std::string(name) == own;
            EXPECT_EQ((camera.*probe)("127.0.0.1", sim.Port()), expected);
            // The list is new for each probe, so a size of one means this call fired the event
            // exactly once, with no pumping of the main loop.
            ASSERT_EQ(events.Status.size(), size_t(1));
            EXPECT_EQ(events.Status[0], expected ? 0 : 1);
            EXPECT_EQ(camera.Result(), expected);
        }
    }
}

TEST(CameraProbes, WithoutWaitingAProbeAnswersFalseAndItsEventTellsTheOutcome) {
    TSimCamera sim("axis");
    TZkCamera camera;
    Address(camera, sim.Port());
    camera.SetCommandMode(zksmNoWait);
    TEvents events;
    camera.OnCommandStart = events.Handler();
    // False although the simulated camera is an Axis: without waiting, the return value says
    // nothing about the outcome.
    EXPECT_FALSE(camera.IsAxis("127.0.0.1", sim.Port()));
    // Started without waiting for the first probe's event, so a probe under way must not make the
    // camera refuse another.
    EXPECT_FALSE(camera.IsFoscam("127.0.0.1", sim.Port()));
    ASSERT_TRUE(test::PumpUntil([&] { return events.Status.size() == 2; }, 20000))
        << "the probes' events did not arrive";
    // The two probes may finish in either order. Sorted, the Axis success (0) comes before the
    // Foscam failure (1).
    std::sort(events.Status.begin(), events.Status.end());
    EXPECT_EQ(events.Status, (std::vector<int32_t>{0, 1}));
}

// Two separate grounds for refusal are tried: locked commands, then a device type that is not an
// IP camera.
TEST(CameraProbes, ARefusedProbeStartsNothingAndFiresNothing) {
    TSimCamera sim("foscam1");
    TZkCamera camera;
    Address(camera, sim.Port());
    TEvents events;
    camera.OnCommandStart = events.Handler();
    // Both events write to the same list, so one check at the end covers the probes and the
    // preparation.
    camera.OnPrepared = events.Handler();
    TZkCameraTypes devices;
    std::string url;
    camera.LockCommands();
    EXPECT_FALSE(camera.IsFoscam("127.0.0.1", sim.Port()));
    EXPECT_EQ(camera.IsCamDevices({}, devices, url), "");
    camera.PrepareFoscam();
    camera.UnlockCommands();
    // Set only after the unlock, so that the refusal that follows can come from the device type
    // alone.
    camera.SetDeviceType(zkdtWebCamera);
    EXPECT_FALSE(camera.IsFoscam("127.0.0.1", sim.Port()));
    EXPECT_TRUE(events.Status.empty());
    // The simulated camera saw no request at all, which shows the refusal came before any network
    // traffic.
    EXPECT_TRUE(sim.Lines().empty());
}

TEST(CameraProbes, TheTableProbeSwitchesTheCameraToTheURLFound) {
    TSimCamera sim("plain", {"--mjpeg-path", "/goform/video2"});
    TZkCamera camera;
    Address(camera, sim.Port());
    TEvents events;
    camera.OnCommandStart = events.Handler();
    TZkCameraTypes devices;
    std::string url;
    const std::string models = camera.IsCamDevices({}, devices, url);
    const std::string expected = "http://127.0.0.1:" + std::to_string(sim.Port()) + "/goform/video2";
    // Four models share this path, so the probe cannot tell them apart and answers all their
    // names. The same text becomes the camera's alias below.
    EXPECT_EQ(models, "TV-IP572WI, TV-IP551W, TV-IP512WN, TV-IP512P");
    EXPECT_EQ(devices, TZkCameraTypes{zkctTrendnet});
    EXPECT_EQ(url, expected);
    EXPECT_EQ(events.Status, (std::vector<int32_t>{0}));
    EXPECT_EQ(camera.URL(), expected);
    EXPECT_EQ(camera.IPCameraTypes(), TZkCameraTypes{zkctTrendnet});
    EXPECT_EQ(camera.Parameters().Alias(), models);
    // The address now lives in the URL alone, so the separate host and port are emptied.
    EXPECT_EQ(camera.CameraHost(), "");
    EXPECT_EQ(camera.CameraPort(), 0);
}

TEST(CameraProbes, SearchCameraToIPAnswersTheFirstMakerOrTheTableRowFound) {
    struct TCase {
        const char* Kind;
        std::vector<std::string> Extra;
        TZkCameraTypes Expected;
        size_t Events;  // OnCommandStart: one per probe run
        bool TableURL;  // the camera plays a table URL afterwards
    };
    // The event counts show the order of the search. Foscam ends it after one probe, D-Link after
    // three and Axis after four, which leaves Panasonic second. The table probe is the fifth and
    // runs only when all four makers have failed, so a plain camera gives five events whether or
    // not a table row matches.
    const TCase cases[] = {{"foscam2", {}, {zkctFoscam}, 1, false},
                           {"dlink", {}, {zkctDLink}, 3, false},
                           {"axis", {}, {zkctAxis}, 4, false},
                           {"plain", {"--mjpeg-path", "/goform/video2"}, {zkctTrendnet}, 5, true},
                           {"plain", {}, {}, 5, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + (c.Extra.empty() ? "" : " with a stream"));
        TSimCamera sim(c.Kind, c.Extra);
        TZkCamera camera;
        Address(camera, sim.Port());
        TEvents events;
        camera.OnCommandStart = events.Handler();
        EXPECT_EQ(camera.SearchCameraToIP("127.0.0.1", sim.Port(), {}), c.Expected);
        EXPECT_EQ(events.Status.size(), c.Events);
        // Only a table hit moves the camera to a URL and empties its host. A maker hit, or no hit
        // at all, keeps the host.
        EXPECT_EQ(camera.CameraHost(), c.TableURL ? "" : "127.0.0.1");
        EXPECT_EQ(!camera.URL().empty(), c.TableURL);
    }
    // No simulated camera is needed here: a locked camera must answer the empty set without
    // probing.
    TZkCamera locked;
    locked.LockCommands();
    EXPECT_TRUE(locked.SearchCameraToIP("127.0.0.1", 1, {}).Empty());
    locked.UnlockCommands();
}

TEST(CameraProbes, APreparationStoresTheSettingsOnlyWhenEveryReadSucceeded) {
    struct TCase {
        std::vector<std::string> Extra;
        int32_t Status;
        std::string ID;  // what the camera holds afterwards
    };
    // The second case spoils only the get_params reply. The ID must then stay empty, since a
    // preparation with one failed read may not store part of the settings.
    const TCase cases[] = {{{}, 0, "00606E8A1234"}, {{"--bad", "random", "--bad-path", "get_params"}, 1, ""}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Extra.empty() ? "good replies" : "a bad settings reply");
        TSimCamera sim("foscam1", c.Extra);
        TZkCamera camera;
        SetUpDetected(camera, sim.Port(), {zkctFoscam}, zkpvVer1, "admin", "admin-pw", uaAdmin);
        // SetUpDetected takes the place of Address here, so the longer time-out has to be set
        // again.
        camera.SetSearchHTTPTimeOut(zktLong);
        TEvents events;
        camera.OnPrepared = events.Handler();
        camera.PrepareFoscam();
        // Checked straight after the call: OnPrepared has fired by the time PrepareFoscam returns.
        EXPECT_EQ(events.Status, (std::vector<int32_t>{c.Status}));
        EXPECT_EQ(camera.Parameters().ID(), c.ID);
        EXPECT_FALSE(camera.AreCommandsLocked());
    }
}

TEST(CameraProbes, FillCamURLsExpandsTheRowsOfTheMakersAsked) {
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(8081);
    // The login holds characters with a meaning of their own in a URL (@, &, = and /). Put in
    // unencoded, they would change how the address is split up.
    camera.SetUserName("u@x");
    camera.SetUserPassword("p&w=/");
    int32_t count = 0;
    const TZkCamFormat* table = ZkCamFormatTable(zkvfMJPEG, count);
    TStringList all, trendnet;
    // The third argument is the last row's index, not the number of rows, hence count - 1. An
    // empty set of makers means every row, so the list must end up with count entries.
    camera.FillCamURLs(all, table, count - 1, {});
    camera.FillCamURLs(trendnet, table, count - 1, {zkctTrendnet});
    EXPECT_EQ(all.Count(), count);
    ASSERT_GT(trendnet.Count(), 0);
    EXPECT_LT(trendnet.Count(), count);
    for (int i = 0; i < all.Count(); ++i) {
        SCOPED_TRACE(all.Strings(i));
        // IPADDRESS is the placeholder for the host in the table's rows; one left in place would
        // make the URL useless.
        EXPECT_EQ(all.Strings(i).find("IPADDRESS"), std::string::npos);
        EXPECT_EQ(all.Strings(i).find("p&w"), std::string::npos) << "the password was not encoded";
    }
    // rfind with position 0 matches only at the start, so this checks that the URL begins with the
    // camera's host and port.
    EXPECT_EQ(trendnet.Strings(0).rfind("http://127.0.0.1:8081/", 0), size_t(0)) << trendnet.Strings(0);
}

TEST(CameraProbes, CheckURLsAnswersTheFirstURLThatDeliversVideo) {
    struct TCase {
        std::vector<std::string> Extra;
        TZkCameraTypes Types;
        const char* Path;  // the answer's path ("" for none)
    };
    // The first two cases reach the same path, once through every row and once through the
    // Trendnet rows only. The third has no stream, so each row fails.
    const TCase cases[] = {{{"--mjpeg-path", "/goform/video2"}, {}, "/goform/video2"},
                           {{"--mjpeg-path", "/goform/video2"}, {zkctTrendnet}, "/goform/video2"},
                           {{}, {zkctTrendnet}, ""}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.Path + (c.Types.Empty() ? ", every row" : ", Trendnet rows"));
        TSimCamera sim("plain", c.Extra);
        TZkCamera camera;
        Address(camera, sim.Port());
        TStringList list;
        // An entry from earlier use must not survive, or the caller would take it for one of the
        // URLs tried.
        list.Add("left over");
        const std::string found = camera.CheckURLs(list, c.Types, zkvfMJPEG);
        EXPECT_EQ(found, *c.Path ? "http://127.0.0.1:" + std::to_string(sim.Port()) + c.Path : std::string());
        ASSERT_GT(list.Count(), 0);
        EXPECT_NE(list.Strings(0), "left over");
        // Rows after the answer are not tried.
        const std::vector<std::string> lines = sim.Lines();
        // With an answer, the last request must be the one that delivered video. Without one, the
        // simulated camera must have seen one request for each URL in the list.
        if (*c.Path) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(std::string("target=") + c.Path), std::string::npos) << Joined(lines);
        } else {
            EXPECT_EQ(lines.size(), size_t(list.Count())) << Joined(lines);
        }
    }
}

// A file that cannot be opened reads as an empty string, so the comparison with "old" below also
// fails if the file was deleted.
std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body goes to a stream and a file at once, and a failure must leave both as they were.
TEST(CameraProbes, GetFileHTTPKeepsOnlyAWholeSuccessfulBody) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Extra;
        const char* User;
        const char* Password;
        const char* Path;
        const char* Holds;  // text the body holds; null: the download fails
    };
    // The two rows for /image/jpeg.cgi differ only in the login: visitor gets the image, which
    // starts with the JPEG bytes FF D8, while present is refused. The last two rows begin as good
    // downloads and fail partway, when some of the body may already have arrived.
    const TCase cases[] = {
        {"a page", {}, "admin", "admin-pw", "/eng/admin/st_device.cgi", "cameraname"},
        {"an image", {}, "visitor", "visit-pw", "/image/jpeg.cgi", "\xFF\xD8"},
        {"a wrong password", {}, "admin", "wrong-pw", "/eng/admin/st_device.cgi", nullptr},
        {"a user without the level", {}, "present", "pres-pw", "/image/jpeg.cgi", nullptr},
        {"a missing file", {}, "admin", "admin-pw", "/no/such/file", nullptr},
        {"a body cut short", {"--bad", "short"}, "admin", "admin-pw", "/eng/admin/st_device.cgi", nullptr},
        {"a stalled body",
         {"--bad", "stall", "--stall", "1"},
         "admin",
         "admin-pw",
         "/eng/admin/st_device.cgi",
         nullptr},
    };
    // The process id keeps test runs at the same time from sharing a file.
    const std::string file = ::testing::TempDir() + "getfilehttp-" + std::to_string(::getpid()) + ".bin";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimCamera sim("dlink", c.Extra);
        TZkCamera camera;
        // The camera's own login is not the one used.
        Address(camera, sim.Port(), "nobody", "none-pw");
        std::vector<std::string> errors;
        camera.OnError = [&](TObject*, TZkCamErrorSource, int32_t, const std::string& Text, bool&) {
            errors.push_back(Text);
        };
        { std::ofstream(file, std::ios::binary) << "old"; }
        TMemoryStream stream;
        stream.WriteBuffer("pre", 3);
        // The position goes back to the start on purpose: a body written at the current position
        // would overwrite "pre", while the test wants it after the existing data.
        stream.SetPosition(0);
        const std::string url = "http://127.0.0.1:" + std::to_string(sim.Port()) + c.Path;
        const bool ok = camera.GetFileHTTP(url, c.User, c.Password, &stream, file, true);
        // Built with an explicit size because an image body may contain zero bytes.
        const std::string held(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
        if (c.Holds != nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(held.rfind("pre", 0), size_t(0)) << "the body did not go after the stream's data";
            EXPECT_NE(held.find(c.Holds), std::string::npos);
            // The file gets the body alone, without the three bytes of "pre", and its old content
            // is gone.
            EXPECT_EQ(ReadAll(file), held.substr(3));
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(held, "pre");
            EXPECT_EQ(ReadAll(file), "old");
            ASSERT_EQ(errors.size(), size_t(1));
            // The error text may reach a log or the screen, so it must not contain the password.
            EXPECT_EQ(errors[0].find(c.Password), std::string::npos) << errors[0];
        }
    }
    std::remove(file.c_str());
}

}  // namespace
