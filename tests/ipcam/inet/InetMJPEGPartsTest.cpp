// The MJPEG part reader drops a part that grows past the limit before its end is found: none
// of its bytes reaches the sink, wherever the reads split the body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipcam/inet/MZkMJPEGPartReader.h"

namespace orbusta {
namespace {

TEST(InetMJPEGParts, OversizedPartWithoutLengthReachesNoConsumerHoweverSplit) {
    const int64_t limit = 50;
    const std::string before = "--cam\r\nContent-Length: 10\r\n\r\n0123456789\r\n";
    const std::string oversized = "--cam\r\nContent-Type: image/jpeg\r\n\r\n" + std::string(100, 'x') + "\r\n";
    const std::string after = "--cam\r\n\r\n" + std::string(20, 'a') + "\r\n--cam--\r\n";
    const std::string stream = before + oversized + after;
    const size_t bodyStart = before.size() + oversized.find("\r\n\r\n") + 4;
    // Split points (offsets where a read ends), from one read to one every few bytes of the
    // oversized part; the first rows split it inside and around the limit.
    const std::vector<std::vector<size_t>> splits = {
        {},
        {bodyStart + 10},
        {bodyStart + 25, bodyStart + 49},
        {bodyStart + 12, bodyStart + 37, bodyStart + 62, bodyStart + 87},
        {bodyStart, bodyStart + 50, bodyStart + 51},
        {bodyStart + 48, bodyStart + 99, bodyStart + 101},
        {bodyStart - 3, bodyStart + 2, bodyStart + 97},
    };
    std::vector<std::vector<size_t>> rows = splits;
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < stream.size(); ++at) everyByte.push_back(at);
    rows.push_back(everyByte);
    for (const std::vector<size_t>& points : rows) {
        SCOPED_TRACE(::testing::PrintToString(points.size() > 8 ? std::vector<size_t>{} : points));
        TZkMJPEGPartReader reader(limit);
        reader.SetBoundary("cam");
        std::string got;
        size_t from = 0;
        std::vector<size_t> ends = points;
        ends.push_back(stream.size());
        for (size_t end : ends) {
            reader.Feed(reinterpret_cast<const uint8_t*>(stream.data() + from), static_cast<int64_t>(end - from),
                        [&](const uint8_t* Data, int64_t Size) {
                            got.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Size));
                        });
            from = end;
        }
        EXPECT_EQ(got.find('x'), std::string::npos) << got.size() << " bytes handed on";
        EXPECT_EQ(got, "0123456789" + std::string(20, 'a') + "\r\n--");
        EXPECT_EQ(reader.PartsDelivered(), 2);
        EXPECT_EQ(reader.PartsDropped(), 1);
    }
}

}  // namespace
}  // namespace orbusta
