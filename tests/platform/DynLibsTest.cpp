/*
 * Exercises loading shared libraries, finding their entry points, the per-thread error text and
 * the list of extra search folders. The system's zlib serves as the library known to load; a link
 * to it under an invented name shows that a bare name is found through an added folder. Added
 * folders stay on a list shared by all threads, so the tests use folder names that do not collide.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/rtl/DynLibs.h"
#include "support/TempFolder.h"

using namespace orbusta;

namespace {

// Where this program's scratch folders go: /tmp/orbusta-dynlibs-XXXXXX.
constexpr const char* kFolderPrefix = "orbusta-dynlibs-";

using ZlibVersionFn = const char* (*)();

// The file the system loads for libz.so.1.
std::string ZlibFile() {
    TLibHandle h = LoadLibrary("libz.so.1");
    if (h == nullptr) return {};
    Dl_info info{};
    std::string file;
    // dladdr turns an address inside a library into the file it was loaded from. That text belongs
    // to the loader, so it is copied into the string before the library is freed.
    if (dladdr(GetProcAddress(h, "zlibVersion"), &info) != 0 && info.dli_fname != nullptr) file = info.dli_fname;
    FreeLibrary(h);
    return file;
}

}  // namespace

TEST(DynLibs, LoadsZlibAndCallsAnEntryPoint) {
    TLibHandle h = LoadLibrary("libz.so.1");
    ASSERT_NE(h, nullptr) << LastLibraryError();
    // The entry point comes back untyped and the compiler cannot check the cast, so the pointer
    // type has to match zlib's own declaration.
    auto version = reinterpret_cast<ZlibVersionFn>(GetProcAddress(h, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

    EXPECT_EQ(GetProcAddress(h, "noSuchEntryPoint"), nullptr);
    EXPECT_NE(LastLibraryError().find("noSuchEntryPoint"), std::string::npos) << LastLibraryError();
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(DynLibs, MissingLibraryGivesNullAndSaysWhy) {
    EXPECT_EQ(LoadLibrary("liborbusta-missing.so.7"), nullptr);
    EXPECT_NE(LastLibraryError().find("liborbusta-missing.so.7"), std::string::npos) << LastLibraryError();
    EXPECT_EQ(LoadLibrary("/nonexistent/dir/libz.so.1"), nullptr);
    EXPECT_NE(LastLibraryError().find("/nonexistent/dir/libz.so.1"), std::string::npos);
    EXPECT_EQ(LoadLibrary(""), nullptr);
    EXPECT_FALSE(LastLibraryError().empty());
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetProcAddress(nullptr, "zlibVersion"), nullptr);
}

TEST(DynLibs, ErrorTextIsKeptPerThread) {
    // This thread fails first and the other one afterwards. With one shared text, the second
    // failure would overwrite the message checked at the end.
    EXPECT_EQ(LoadLibrary("liborbusta-missing-main.so"), nullptr);
    std::string other;
    std::thread t([&] {
        LoadLibrary("liborbusta-missing-thread.so");
        other = LastLibraryError();
    });
    t.join();
    EXPECT_NE(other.find("liborbusta-missing-thread.so"), std::string::npos);
    EXPECT_NE(LastLibraryError().find("liborbusta-missing-main.so"), std::string::npos);
}

TEST(DynLibs, BareNameIsFoundThroughAddedSearchFolder) {
    std::string zlib = ZlibFile();
    ASSERT_FALSE(zlib.empty());
    test::TTempFolder folder{kFolderPrefix};
    ASSERT_FALSE(folder.Path().empty());
    const std::string name = "liborbusta-testz.so";
    // The link gives a real library a name that the system search cannot know, so success later
    // can come just from the added folder.
    ASSERT_EQ(symlink(zlib.c_str(), (folder.Path() + "/" + name).c_str()), 0);

    EXPECT_EQ(LoadLibrary(name), nullptr);  // the system search does not know the folder
    // The trailing '/' is dropped when the folder is stored, so the same path without it is a
    // duplicate and the list holds it once.
    EXPECT_TRUE(AddLibrarySearchFolder(folder.Path() + "/"));
    EXPECT_FALSE(AddLibrarySearchFolder(folder.Path()));  // same folder, without the '/'
    EXPECT_FALSE(AddLibrarySearchFolder(""));
    auto folders = LibrarySearchFolders();
    EXPECT_EQ(std::count(folders.begin(), folders.end(), folder.Path()), 1);

    TLibHandle h = LoadLibrary(name);
    ASSERT_NE(h, nullptr) << LastLibraryError();
    auto version = reinterpret_cast<ZlibVersionFn>(GetProcAddress(h, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(DynLibs, BrokenFileInSearchFolderIsReported) {
    test::TTempFolder folder{kFolderPrefix};
    ASSERT_FALSE(folder.Path().empty());
    const std::string file = folder.Path() + "/liborbusta-broken.so";
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the load reads it.
    std::ofstream(file) << "this is not a shared object\n";
    ASSERT_TRUE(AddLibrarySearchFolder(folder.Path()));
    EXPECT_EQ(LoadLibrary("liborbusta-broken.so"), nullptr);
    // The reason names the file that failed, not just "not found" from the system search.
    EXPECT_NE(LastLibraryError().find(file), std::string::npos) << LastLibraryError();
}

TEST(DynLibs, FoldersAddedFromManyThreadsAreAllKept) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable
        // while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each of the 4 × 25 = 100 names is added once, so a lost update shows as a count
                // of 0. The shared name is added 100 times, so a gap between check and insert
                // would show as a count above 1.
                AddLibrarySearchFolder("/nonexistent/orbusta-" + std::to_string(t) + "-" + std::to_string(i));
                AddLibrarySearchFolder("/nonexistent/orbusta-shared");
                (void)LibrarySearchFolders();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto folders = LibrarySearchFolders();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(std::count(folders.begin(), folders.end(),
                                 "/nonexistent/orbusta-" + std::to_string(t) + "-" + std::to_string(i)),
                      1);
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "/nonexistent/orbusta-shared"), 1);
    // Folders that do not exist are passed over.
    TLibHandle h = LoadLibrary("libz.so.1");
    EXPECT_NE(h, nullptr);
    FreeLibrary(h);
}
