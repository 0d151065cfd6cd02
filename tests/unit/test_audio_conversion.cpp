/*
 * Checks the conversion of 16-bit PCM between sample rates and channel counts, in one call and in
 * pieces. Hand-worked cases fix which source frame is picked and how channels are mixed; the
 * result of the one call then serves as the reference for the piecewise converter over random
 * samples. Output frame i is source frame i * source_rate / target_rate, rounded down.
 */
#include "audio/pcm_conversion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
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
    // Skipped frames are dropped, not averaged in: stereo at 32 kHz to mono at 16 kHz picks frames
    // 0 and 2, so (2 + 4) / 2 = 3 and (10 + 12) / 2 = 11.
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
    // 32767 + 32767 = 65534 does not fit 16 bits, so the sum needs a wider type. The last pair
    // sums to -1, and its half rounds to 0.
    const std::vector<int16_t> source = {32767, 32767, -32768, -32768, 32767, -32768};
    EXPECT_EQ(convertPcm(source.data(), 3, 16000, 2, 16000, 1), (std::vector<int16_t>{32767, -32768, 0}));
}

// Audio converted piece by piece, in pieces of any size, comes out as the whole converted at once:
// the converter carries the frame position and the source frames a later output frame picks.
TEST(PcmConverter, PiecesJoinedEqualTheWholeConverted) {
    struct Formats {
        uint32_t source_rate;
        uint32_t source_channels;
        uint32_t target_rate;
        uint32_t target_channels;
    };
    const std::vector<Formats> formats = {
        {24000, 1, 16000, 1}, {44100, 2, 16000, 1}, {48000, 2, 16000, 2}, {16000, 1, 48000, 2},
        {22050, 1, 44100, 1}, {8000, 2, 44100, 2},  {16000, 2, 16000, 1}, {48000, 1, 8000, 1},
    };
    // A fixed seed gives the same samples and piece lengths on every run.
    std::mt19937 random(3);
    constexpr uint64_t FRAMES = 2000;
    for (const Formats& f : formats) {
        std::vector<int16_t> source(FRAMES * f.source_channels);
        for (int16_t& sample : source) {
            sample = static_cast<int16_t>(random());
        }
        const std::vector<int16_t> whole =
            convertPcm(source.data(), FRAMES, f.source_rate, f.source_channels, f.target_rate, f.target_channels);
        // Dividing before multiplying by the channels keeps whole frames: 16000 * 2000 / 44100
        // gives 725.
        ASSERT_EQ(whole.size(), f.target_rate * FRAMES / f.source_rate * f.target_channels);
        // 0 stands for pieces of random length from 0 to 40 frames.
        for (const uint64_t piece_frames : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{0}}) {
            SCOPED_TRACE(std::to_string(f.source_rate) + " Hz/" + std::to_string(f.source_channels) + " ch to " +
                         std::to_string(f.target_rate) + " Hz/" + std::to_string(f.target_channels) +
                         " ch in pieces of " + std::to_string(piece_frames) + " frames");
            // The converter carries state between calls, so each piece length starts with a new
            // one.
            PcmConverter converter(f.source_rate, f.source_channels, f.target_rate, f.target_channels);
            std::vector<int16_t> pieces;
            for (uint64_t at = 0; at < FRAMES;) {
                // A random length of 0 feeds an empty piece and leaves the position where it was.
                // The minimum shortens the last piece: 2000 frames in sevens end with one of 5.
                const uint64_t frames = std::min(FRAMES - at, piece_frames == 0 ? random() % 41 : piece_frames);
                converter.convert(source.data() + at * f.source_channels, frames, pieces);
                at += frames;
            }
            EXPECT_EQ(pieces, whole);
        }
    }
}

}  // namespace
}  // namespace parlen::audio
