// MD5 digests against RFC 1321's test suite and the system's md5sum on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "foundation/net/MZkMD5.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "support/InetTestServers.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

TEST(MD5Test, DigestsOfKnownTexts) {
    struct Case {
        std::string Text, Hex;
    };
    const Case cases[] = {
        // RFC 1321, appendix A.5.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Non-ASCII text is digested as its UTF-8 bytes (C3 A9).
        {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
        // Padding edges: 55 bytes fit one block, 56 need a second (the 120-minus rule), 64 fill one.
        {std::string(55, 'c'), "b10b80f4827119c278d5ed1800b05206"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'b'), "0b649bcb5a82868817fec9a6e709d233"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 20));
        TMD5Digest d = MD5String(c.Text);
        EXPECT_EQ(MD5Print(d), c.Hex);
        std::string upper = c.Hex;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(MD5DigestToStr(d), upper);
        EXPECT_TRUE(MD5DigestCompare(d, MD5Buffer(c.Text.data(), static_cast<int32_t>(c.Text.size()))));
    }
    TMD5Digest abc = MD5String("abc");
    EXPECT_EQ(abc.A(), 0x98500190u);  // the first state word, read little-endian
    EXPECT_FALSE(MD5DigestCompare(abc, MD5String("abd")));
}

TEST(MD5Test, StreamsAndFilesMatchTheSystemsMd5sum) {
    ASSERT_TRUE(test::ProgramExists("/usr/bin/md5sum"));
    test::TTempFolder folder("md5_");
    const std::string& dir = folder.Path();
    std::mt19937 rng(42);
    // Sizes around the block and read-buffer edges.
    for (size_t size : {size_t(0), size_t(63), size_t(64), size_t(4095), size_t(4096), size_t(4097), size_t(100000)}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        std::string path = dir + "/f" + std::to_string(size);
        std::ofstream(path, std::ios::binary) << data;
        std::string cmd = "/usr/bin/md5sum " + path + " > " + path + ".sum";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string expected = test::ReadFileText(path + ".sum").substr(0, 32);
        EXPECT_EQ(MD5Print(MD5File(path)), expected);
        TMemoryStream stream;
        stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        stream.SetPosition(static_cast<int64_t>(size / 2));
        EXPECT_EQ(MD5Print(MD5Stream(stream)), expected) << "the whole content, wherever the position";
        EXPECT_EQ(stream.Position(), static_cast<int64_t>(size / 2));
    }
    EXPECT_THROW(MD5File(dir + "/missing"), EFOpenError);
}

// A stream whose reads fail after the first block.
class FailingStream : public TMemoryStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override {
        if (++FReads > 1) throw EReadError("read failed");
        return TMemoryStream::Read(Buffer, Count);
    }

private:
    int FReads = 0;
};

TEST(MD5Test, AFailingStreamReadKeepsThePosition) {
    FailingStream stream;
    std::string data(10000, 'x');
    stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    stream.SetPosition(1234);
    EXPECT_THROW(MD5Stream(stream), EReadError);
    EXPECT_EQ(stream.Position(), 1234);
}

}  // namespace
}  // namespace orbusta
