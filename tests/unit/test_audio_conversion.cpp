#include "audio/pcm_conversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlen::audio {
namespace {

struct ConversionCase {
    const char* name;
    std::vector<int16_t> source;
    uint32_t source_rate;
    uint32_t source_channels;
    uint32_t target_rate;
    uint32_t target_channels;
    std::vector<int16_t> expected;
};

TEST(ConvertPcm, PicksTheNearestLowerSourceFrameAndMixesChannels) {
    const std::vector<ConversionCase> cases = {
        // 24 kHz to 16 kHz: 7 frames give 16000 * 7 / 24000 = 4; frame i is source 3i/2.
        {"downsample mono", {10, 11, 12, 13, 14, 15, 16}, 24000, 1, 16000, 1, {10, 11, 13, 14}},
        // Left 3, right -4 gives 0 (rounded toward zero), not -1.
        {"stereo to mono", {3, -4, 100, 201, -7, -8}, 16000, 2, 16000, 1, {0, 150, -7}},
        {"stereo to mono at a lower rate", {2, 4, 6, 8, 10, 12, 14, 16}, 32000, 2, 16000, 1, {3, 11}},
        {"mono to stereo duplicates", {1, -2, 3}, 16000, 1, 16000, 2, {1, 1, -2, -2, 3, 3}},
        {"stereo carries each channel", {1, -1, 2, -2, 3, -3, 4, -4}, 32000, 2, 16000, 2, {1, -1, 3, -3}},
        {"upsample", {5, 6}, 8000, 1, 16000, 1, {5, 5, 6, 6}},
        {"44.1 kHz to 16 kHz", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 44100, 1, 16000, 1, {0, 2, 5, 8}},
        {"nothing", {}, 24000, 1, 16000, 1, {}},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t frames = c.source.size() / c.source_channels;
        EXPECT_EQ(convertPcm(c.source.data(), frames, c.source_rate, c.source_channels, c.target_rate,
                             c.target_channels),
                  c.expected);
    }
}

TEST(ConvertPcm, ExtremeSamplesDoNotOverflowWhenMixed) {
    const std::vector<int16_t> source = {32767, 32767, -32768, -32768, 32767, -32768};
    EXPECT_EQ(convertPcm(source.data(), 3, 16000, 2, 16000, 1), (std::vector<int16_t>{32767, -32768, 0}));
}

}  // namespace
}  // namespace parlen::audio
