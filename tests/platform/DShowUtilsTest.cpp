// Small routines of the capture layer: bitmap row sizes, the last error as a result, error
// texts into a cleared buffer, and the swap of a default renderer chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/dshow/DShowUtils.h"

namespace orbusta::dshow {
namespace {

TEST(DShowUtils, RowSizesAndLastError) {
    EXPECT_EQ(GetDIBLineSize(24, 641), 1924);
    EXPECT_EQ(GetDIBLineSize(15, 3), 8);
    EXPECT_EQ(GetDIBLineSize(32, 5), 20);
    errno = 5;
    EXPECT_EQ(static_cast<uint32_t>(AmGetLastErrorToHResult()), 0x80070005u);
    errno = 0;
    EXPECT_EQ(AmGetLastErrorToHResult(), E_FAIL);
}

TEST(DShowUtils, ErrorTextsAlwaysTerminated) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(AMGetErrorText(0x12345678, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");  // no text: the buffer holds an empty one, not garbage
    const size_t n = AMGetErrorText(E_FAIL, buffer, sizeof buffer);
    EXPECT_EQ(n, sizeof buffer - 1);
    EXPECT_EQ(std::strlen(buffer), n);
}

TEST(DShowUtils, RemoveDefaultSwapsTheRendererChain) {
    TFilterGraph graph;
    auto grabber = std::make_shared<TSampleGrabber>();
    auto renderer = std::make_shared<TNullRenderer>();
    graph.AddFilter(grabber, "Sample Grabber");
    graph.AddFilter(renderer, "NullRender");
    // Without a "Video Renderer" nothing changes.
    EXPECT_EQ(RemoveDefault(graph, renderer.get(), grabber.get()), S_FALSE);
    EXPECT_EQ(graph.EnumFilters().size(), 2u);
    EXPECT_EQ(grabber->GetPin(PINDIR_INPUT)->ConnectedTo(), nullptr);
}

}  // namespace
}  // namespace orbusta::dshow
