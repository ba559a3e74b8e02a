// The RNNoise binding against stand-in libraries the test build makes with the same entry
// points: loading by folder and name, a library without an optional or a required entry
// point, a missing library, and reloads refused while denoiser states live.
#include "audio/MZkRNNoise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbusta {
namespace {

const std::string kFakes = std::string(ORBUSTA_BINARY_DIR) + "/tests/fakes";

class RNNoiseBinding : public testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(UnloadRNNoise()); }
};

TEST_F(RNNoiseBinding, LoadsFromAFolderWithOrWithoutTheDelimiter) {
    for (const std::string& folder : {kFakes + "/rnnoise", kFakes + "/rnnoise/"}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(LoadRNNoise(folder, "")) << RNNoiseLastError();
        EXPECT_TRUE(IsRNNoiseLoaded());
        EXPECT_EQ(RNNoiseLastError(), "");
        EXPECT_EQ(RNNoiseFrameSize(), 480);
        // Loaded already: two empty arguments answer at once.
        EXPECT_TRUE(LoadRNNoise());
        EXPECT_TRUE(UnloadRNNoise());
        EXPECT_FALSE(IsRNNoiseLoaded());
    }
    ASSERT_TRUE(LoadRNNoise(kFakes + "/rnnoise", "librnnoise.so.0"));
}

TEST_F(RNNoiseBinding, DenoisesFramesThroughItsStates) {
    ASSERT_TRUE(LoadRNNoise(kFakes + "/rnnoise"));
    DenoiseState* a = RNNoiseCreateState();
    DenoiseState* b = RnnoiseCreate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(RNNoiseLiveStates(), 2);
    std::vector<float> in(480, 1000.0f), out(480, 0.0f);
    EXPECT_FLOAT_EQ(RNNoiseProcessFrame(a, out.data(), in.data()), 0.5f);
    EXPECT_FLOAT_EQ(out[479], 500.0f);
    // While states live the library stays: a reload and an unload are refused.
    EXPECT_FALSE(LoadRNNoise(kFakes + "/rnnoise-nofilename"));
    EXPECT_NE(RNNoiseLastError().find("in use"), std::string::npos);
    EXPECT_FALSE(UnloadRNNoise());
    EXPECT_TRUE(IsRNNoiseLoaded());
    EXPECT_FLOAT_EQ(RNNoiseProcessFrame(b, out.data(), in.data()), 0.5f);
    RNNoiseDestroyState(a);
    RNNoiseDestroyState(b);
    EXPECT_EQ(RNNoiseLiveStates(), 0);
    EXPECT_TRUE(LoadRNNoise(kFakes + "/rnnoise-nofilename"));
}

TEST_F(RNNoiseBinding, RequiredAndOptionalEntryPoints) {
    EXPECT_TRUE(LoadRNNoise(kFakes + "/rnnoise-nofilename")) << "rnnoise_model_from_filename is optional";
    EXPECT_TRUE(UnloadRNNoise());
    EXPECT_FALSE(LoadRNNoise(kFakes + "/rnnoise-nomodelfree"));
    EXPECT_FALSE(IsRNNoiseLoaded());
    EXPECT_NE(RNNoiseLastError().find("rnnoise_model_free"), std::string::npos) << RNNoiseLastError();
    EXPECT_EQ(RNNoiseCreateState(), nullptr);
    EXPECT_EQ(RNNoiseFrameSize(), 0);
}

TEST_F(RNNoiseBinding, AMissingLibraryIsReported) {
    EXPECT_FALSE(LoadRNNoise(kFakes + "/no-such-folder"));
    EXPECT_FALSE(IsRNNoiseLoaded());
    const std::string text = RNNoiseLastError();
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
    EXPECT_NE(text.find("no-such-folder/librnnoise.so.0"), std::string::npos) << text;
    // A library that was loaded is replaced by a failed load of another name: nothing stays.
    ASSERT_TRUE(LoadRNNoise(kFakes + "/rnnoise"));
    EXPECT_FALSE(LoadRNNoise(kFakes, "libnothing.so.0"));
    EXPECT_FALSE(IsRNNoiseLoaded());
}

}  // namespace
}  // namespace orbusta
