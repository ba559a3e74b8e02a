/*
 * Checks process-level helpers: the frame-rate counter, tick counts, library loading and its
 * search path, file sizes, temporary names, memory routines and platform queries. Timing tests
 * create a FakeClock before they call the code, so elapsed milliseconds are exact and nothing
 * sleeps. Tests that change PATH or TMPDIR belong to fixtures holding a SavedVariable, which puts
 * the old value back after the test body. Files are created in a scratch folder that the test
 * makes for itself and checks for a non-empty path before use.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Environment.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"

using namespace orbusta;
using orbusta::test::FakeClock;

namespace {

// Where this program's scratch folders go: /tmp/orbusta-process-XXXXXX.
constexpr const char* kFolderPrefix = "orbusta-process-";

void WriteFile(const std::string& Path, size_t Size) {
    std::ofstream(Path, std::ios::binary) << std::string(Size, 'x');
}

// Restores an environment variable when the test ends.
class SavedVariable {
public:
    // The parameter has been moved from by the time the last two members are set, so both read
    // through FName. That works because members are initialised in the order of their declaration,
    // with FName first; keep it there.
    explicit SavedVariable(std::string Name)
        : FName(std::move(Name)), FWasSet(HasEnvironmentVariable(FName)), FValue(GetEnvironmentVariable(FName)) {}
    // A variable that was absent is removed again and not set to an empty string, because the two
    // states differ for code that asks whether it exists. FWasSet is kept for that, as the saved
    // value alone could not tell them apart.
    ~SavedVariable() {
        if (FWasSet) SetEnvironmentVariable(FName, FValue);
        else UnsetEnvironmentVariable(FName);
    }

private:
    std::string FName;
    bool FWasSet;
    std::string FValue;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frame-rate counter

TEST(ZkFPS, WindowOfJustOverOneSecondBecomesLastFPS) {
    FakeClock clock;
    TZkFPS fps;
    ZkInitFPS(fps);
    EXPECT_EQ(fps.LastUpdate, clock.Now());
    const int64_t start = clock.Now();
    for (int i = 0; i < 25; ++i) {
        // The frames fall at offsets 0, 36, 72 and so on up to 24 * 36 = 864 ms, so the window is
        // still open at the last one and the reported rate stays 0.
        clock.Set(start + i * 36);  // 25 frames within 900 ms
        EXPECT_EQ(ZkRecalcFPS(1, fps), 0.0);
    }
    EXPECT_EQ(fps.nCount, 25);
    clock.Set(start + 1000);  // exactly one second does not close the window
    // A count of 0 asks for the rate without adding a frame, which leaves nCount at 25 for the
    // next step.
    EXPECT_EQ(ZkRecalcFPS(0, fps), 0.0);
    clock.Set(start + 1001);
    // The closed window reports its 25 frames as they are, not scaled to 1001 ms, which would give
    // about 24.98. The frame passed in with this call belongs to the new window, so nCount
    // restarts at 1.
    EXPECT_EQ(ZkRecalcFPS(1, fps), 25.0);
    EXPECT_EQ(fps.nCount, 1);
    EXPECT_EQ(fps.LastUpdate, start + 1001);
}

// A negative count is taken from both the last rate and the running count, each held at zero on
// its own. With a rate of 25, 3 frames and a count of -5, the rate becomes 20 while 3 - 5 stops at
// 0.
TEST(ZkFPS, NegativeCountsTakeFramesBack) {
    const struct {
        double LastFPS;
        int32_t nCount;
        int32_t Count;
        double ExpectedFPS;
        int32_t ExpectedCount;
    } cases[] = {
        {25, 3, -5, 20, 0},
        {25, 10, -5, 20, 5},
        {4, 2, -5, 0, 0},  // never below zero
        {5, 5, -5, 0, 0},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.LastFPS);
        // The last update lies more than 5000 ms back, yet the expected rate comes from LastFPS
        // and not from nCount. A negative call therefore does not close the window as a frame
        // would, although it does move LastUpdate to now.
        TZkFPS fps{c.LastFPS, clock.Now() - 5000, c.nCount};
        clock.Advance(7);
        EXPECT_EQ(ZkRecalcFPS(c.Count, fps), c.ExpectedFPS);
        EXPECT_EQ(fps.LastFPS, c.ExpectedFPS);
        EXPECT_EQ(fps.nCount, c.ExpectedCount);
        EXPECT_EQ(fps.LastUpdate, clock.Now());
    }
}

// ---------------------------------------------------------------------------------------------
// Clocks

TEST(ZkClock, TickCountIsTheSuiteClock) {
    FakeClock clock(123456);
    EXPECT_EQ(ZkMGetTickCount(), 123456);
    clock.Advance(5);
    EXPECT_EQ(ZkMGetTickCount(), TickCountMs());
}

TEST(ZkClock, SinceStartCountsFromTheFirstCallAndRecoversFromABackwardClock) {
    FakeClock clock(50000000);
    // The start tick belongs to the process and not to this test, so an earlier call may have set
    // it. The test takes whatever comes back as its base and checks differences from there.
    int64_t base = ZkMGetTickCountSinceStart();
    clock.Advance(250);
    EXPECT_EQ(ZkMGetTickCountSinceStart(), base + 250);
    // A clock behind the start tick moves the start tick to now.
    clock.Set(1000);
    EXPECT_EQ(ZkMGetTickCountSinceStart(), 0);
    clock.Advance(10);
    EXPECT_EQ(ZkMGetTickCountSinceStart(), 10);
}

TEST(ZkClock, SimultaneousCallsAgreeOnOneStartTick) {
    FakeClock clock(70000000);
    constexpr int kThreads = 8;
    std::vector<int64_t> results(kThreads, -1);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized, so no lock is needed. The
    // clock stands still meanwhile, so the results can differ only if the threads disagree on the
    // start tick.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&results, i] { results[static_cast<size_t>(i)] = ZkMGetTickCountSinceStart(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [&](int64_t r) { return r == results[0]; }));
    clock.Advance(40);
    EXPECT_EQ(ZkMGetTickCountSinceStart(), results[0] + 40);
}

// ---------------------------------------------------------------------------------------------
// Libraries and the search path

class PathTest : public ::testing::Test {
protected:
    // Constructed before the test body and destroyed after it, so PATH is restored even when an
    // ASSERT leaves the body early.
    SavedVariable FPath{"PATH"};
};

TEST_F(PathTest, FolderIsAddedOnceWithOrWithoutTrailingDelimiter) {
    SetEnvironmentVariable("PATH", "/usr/bin:/bin");
    ZkMAddToPathEnvironmentVar("/opt/orbusta-test/lib/");
    ZkMAddToPathEnvironmentVar("/opt/orbusta-test/lib");
    // The folder is put in front of the existing entries and stored without its trailing '/'. The
    // second call, which differs by that '/' alone, has to find it there and add nothing.
    EXPECT_EQ(GetEnvironmentVariable("PATH"), "/opt/orbusta-test/lib:/usr/bin:/bin");
    auto folders = LibrarySearchFolders();
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "/opt/orbusta-test/lib"), 1);
}

TEST_F(PathTest, ExistingEntriesAreRecognised) {
    // A match leaves PATH exactly as it was, so "/a:/b/" keeps its final '/'. Without a match the
    // folder goes first, and an empty PATH becomes the folder alone with no ':' beside it, since
    // an empty entry would stand for the current folder.
    const struct {
        const char* Path;
        const char* Folder;
        const char* Expected;
    } cases[] = {
        {"/a:/b/", "/b", "/a:/b/"},                                                       // entry with a trailing '/'
        {"/a:/b", "/b/", "/a:/b"},  {"/with space:/x", "/with space", "/with space:/x"},  // split at ':' only
        {"/A", "/a", "/a:/A"},                                                            // case matters on Linux
        {"", "/only", "/only"},     {"/a", "", "/a"},                                     // nothing for an empty folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + " + " + c.Folder);
        SetEnvironmentVariable("PATH", c.Path);
        ZkMAddToPathEnvironmentVar(c.Folder);
        EXPECT_EQ(GetEnvironmentVariable("PATH"), c.Expected);
    }
}

TEST_F(PathTest, LibraryInAddedFolderLoadsByBareName) {
    TLibHandle z = ZkMLoadLibrary("libz.so.1");
    ASSERT_NE(z, nullptr) << LastLibraryError();
    Dl_info info{};
    // zlib is loaded here just to learn which file it lives in: dladdr gives the path of the
    // library that contains the symbol. The path is copied into a string before the library is
    // released, because the pointer belongs to the loader.
    ASSERT_NE(dladdr(ZkMGetProcAddress(z, "zlibVersion"), &info), 0);
    std::string zlibFile = info.dli_fname;
    EXPECT_TRUE(ZkMFreeLibrary(z));

    test::TTempFolder folder{kFolderPrefix};
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_EQ(symlink(zlibFile.c_str(), (folder.Path() + "/liborbusta-pathz.so").c_str()), 0);
    // The link's name is made up for this test, so the first load must fail. Without this check
    // the later success would not prove that the added folder made the difference.
    EXPECT_EQ(ZkMLoadLibrary(u"liborbusta-pathz.so"), nullptr);
    ZkMAddToPathEnvironmentVar(folder.Path());
    TLibHandle h = ZkMLoadLibrary(u"liborbusta-pathz.so");
    ASSERT_NE(h, nullptr) << LastLibraryError();
    EXPECT_NE(ZkMGetProcAddress(h, "zlibVersion"), nullptr);
    EXPECT_EQ(ZkMGetProcAddress(h, "noSuchEntry"), nullptr);
    EXPECT_TRUE(ZkMFreeLibrary(h));
}

TEST(ZkLibraries, HInstanceIsTheRuntimeLibrary) {
    TLibHandle self = GetHInstance();
    ASSERT_NE(self, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ZkMGetTickCount), &info), 0);
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so no second
    // copy can be loaded by mistake. It still adds a reference, which dlclose gives back.
    void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(self, h);
    dlclose(h);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ZkFiles, FileSizeOfFilesPatternsAndFolders) {
    test::TTempFolder folder{kFolderPrefix};
    ASSERT_FALSE(folder.Path().empty());
    const std::string d = folder.Path() + "/";
    WriteFile(d + "empty.bin", 0);
    WriteFile(d + "data1.bin", 1234);
    std::filesystem::create_directory(d + "sub");
    // A pattern gives the size of the file it matches, and -1 means that nothing was found. An
    // empty file and a folder both give 0, so a caller must test for -1 and not for 0 to detect a
    // missing file.
    const struct {
        std::string Path;
        int64_t Size;
    } cases[] = {
        {d + "empty.bin", 0},    {d + "data1.bin", 1234}, {d + "data*.bin", 1234}, {d + "?ata1.bin", 1234},
        {d + "missing", -1},     {d + "*.txt", -1},       {d + "sub", 0},          {"", -1},
        {"/nonexistent/x*", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(GetFileSize(c.Path), c.Size);
    }
}

TEST(ZkFiles, FileSizeBeyondTwoGibibytes) {
    test::TTempFolder folder{kFolderPrefix};
    ASSERT_FALSE(folder.Path().empty());
    const std::string file = folder.Path() + "/big.bin";
    // The size is 3221225477, above the signed 32-bit limit of 2147483647. Cut to 32 bits anywhere
    // on the way, it would come back as -1073741819.
    constexpr int64_t kSize = 3LL * 1024 * 1024 * 1024 + 5;  // sparse: takes no disk space
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
    EXPECT_EQ(GetFileSize(file), kSize);
}

// TMPDIR is saved while the members are constructed, which is before SetUp points it at the
// scratch folder, so the saved value is the one from outside the test.
class TempNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(FFolder.Path().empty());
        SetEnvironmentVariable("TMPDIR", FFolder.Path());
    }
    SavedVariable FTmpDir{"TMPDIR"};
    test::TTempFolder FFolder{kFolderPrefix};
};

TEST_F(TempNameTest, NameIsPrefixAndNumberInTheTempFolderAndTheFileIsReserved) {
    EXPECT_EQ(ZkMGetSysTempPath(), FFolder.Path() + "/");
    std::string a = ZkMGetTempFileName("cam");
    std::string b = ZkMGetTempFileName("cam");
    for (const std::string& name : {a, b}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name.rfind(FFolder.Path() + "/cam", 0), 0u);
        // The 4 skips "/cam", the separator plus the three letters of the prefix, and leaves just
        // the number.
        std::string number = name.substr(FFolder.Path().size() + 4);
        ASSERT_FALSE(number.empty());
        EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
        struct stat st {};
        // lstat does not follow links, so a link under this name would show up as a link and fail
        // the regular-file check below.
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(a, b);
}

TEST_F(TempNameTest, NamesInUseAndPlantedLinksAreSkipped) {
    // Every number a first try can pick is taken: half by files, half by links that point
    // where a careless writer would create a file.
    const std::string d = FFolder.Path() + "/";
    for (int i = 0; i < 1000; ++i) {
        std::string name = d + "rec" + std::to_string(i);
        if (i % 2 == 0) WriteFile(name, 1);
        else ASSERT_EQ(symlink((d + "victim" + std::to_string(i)).c_str(), name.c_str()), 0);
    }
    // With 0 to 999 taken, the search has to go on past the first range and settle on 1000.
    EXPECT_EQ(ZkMGetTempFileName("rec"), d + "rec1000");
    // Creating a file through a dangling link creates the link's target. A victim file appearing
    // here would mean that a name in use was opened and not skipped.
    for (int i = 1; i < 1000; i += 2) EXPECT_FALSE(std::filesystem::exists(d + "victim" + std::to_string(i)));
    EXPECT_EQ(GetFileSize(d + "rec0"), 1);  // existing files are left alone
}

TEST_F(TempNameTest, UnusableFolderGivesEmptyName) {
    SetEnvironmentVariable("TMPDIR", FFolder.Path() + "/does-not-exist");
    EXPECT_EQ(ZkMGetTempFileName("cam"), "");
}

// ---------------------------------------------------------------------------------------------
// Memory and platform queries

TEST(ZkMemory, FillCopyAndOverlappingMove) {
    char buf[] = "abcdefgh";
    // Source and destination overlap, with the destination ahead. A plain forward byte copy would
    // read bytes it had just written and give "abababab". The second move covers the other
    // direction, where the destination lies behind the source.
    movememory(buf + 2, buf, 6);
    EXPECT_STREQ(buf, "ababcdef");
    movememory(buf, buf + 2, 6);
    EXPECT_STREQ(buf, "abcdefef");
    char dst[4] = "xyz";
    copymemory(dst, "AB", 2);
    EXPECT_STREQ(dst, "ABz");
    zeromemory(dst, 2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 'z');
    // A length of zero must be accepted together with null pointers, so callers need no check of
    // their own for empty buffers.
    zeromemory(nullptr, 0);
    copymemory(nullptr, nullptr, 0);
    movememory(nullptr, nullptr, 0);
}

TEST(ZkPlatform, QueriesAndNameRoutines) {
    // Nothing renders through OpenGL or DirectX, so nothing claims to.
    EXPECT_FALSE(SetDCPixelFormat(nullptr));
    EXPECT_FALSE(IsSupportedOpenGL());
    EXPECT_FALSE(IsSupportedDirectX());
    EXPECT_EQ(MZkGetSysColor(clBtnFace, 0), clBtnFace);
    EXPECT_EQ(LookupName("127.0.0.1"), htonl(0x7F000001));
}
