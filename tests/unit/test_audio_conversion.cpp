/*
 * Checks PCM conversion between sample rates and channel counts, both in one call and streamed.
 * The one-shot function takes a frame count and returns interleaved samples; the converter object
 * appends its output to a vector over repeated convert() calls, and finish() closes the stream.
 * Expected values are hand-written for plain channel mixing, measured as level, purity and delay
 * where a filter runs, and taken from the one-shot result for streamed input. Noise comes from
 * seeded generators, so a failure repeats with the same input.
 */
#include "audio/pcm_conversion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sound/conversion_figures.h"

namespace parlen::audio {
namespace {

// With one channel a frame is a single sample, so the vector's size serves as the frame count.
std::vector<int16_t> convertMono(const std::vector<int16_t>& source, uint32_t source_rate, uint32_t target_rate) {
    return convertPcm(source.data(), source.size(), source_rate, 1, target_rate, 1);
}

std::vector<int16_t> randomSamples(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> samples(count);
    for (int16_t& sample : samples) {
        // The cast keeps the low 16 bits of each 32-bit draw, so the noise covers the full sample
        // range, extremes included.
        sample = static_cast<int16_t>(random());
    }
    return samples;
}

// Source and expected samples are interleaved. The source size must be a multiple of
// source_channels, because the frame count is found by dividing one by the other.
struct ConversionCase {
    const char* name;
    std::vector<int16_t> source;
    uint32_t source_channels;
    uint32_t target_channels;
    std::vector<int16_t> expected;
};

// At equal rates no filter runs: channels are mixed sample for sample.
TEST(ConvertPcm, AtEqualRatesOnlyTheChannelsAreMixed) {
    const std::vector<ConversionCase> cases = {
        // Left 3, right -4 gives 0 (rounded toward zero), not -1.
        {"stereo to mono", {3, -4, 100, 201, -7, -8}, 2, 1, {0, 150, -7}},
        {"extremes mixed do not overflow", {32767, 32767, -32768, -32768, 32767, -32768}, 2, 1, {32767, -32768, 0}},
        {"mono to stereo duplicates", {1, -2, 3}, 1, 2, {1, 1, -2, -2, 3, 3}},
        {"nothing", {}, 2, 1, {}},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Six stereo samples make 3 frames. The empty case gives 0 frames, with a data pointer
        // that may be null.
        const uint64_t frames = c.source.size() / c.source_channels;
        EXPECT_EQ(convertPcm(c.source.data(), frames, 16000, c.source_channels, 16000, c.target_channels),
                  c.expected);
    }
    const std::vector<int16_t> noise = randomSamples(4000, 1);
    EXPECT_EQ(convertMono(noise, 16000, 16000), noise) << "16 kHz to 16 kHz is bit-exact";
    PcmConverter converter(16000, 1, 16000, 1);
    std::vector<int16_t> pieces;
    // The output vector is appended to, not replaced: the first 1000 samples must still be there
    // when the whole is compared below.
    converter.convert(noise.data(), 1000, pieces);
    EXPECT_EQ(pieces.size(), 1000U) << "nothing held back when no filter runs";
    converter.convert(noise.data() + 1000, 3000, pieces);
    converter.finish(pieces);
    EXPECT_EQ(pieces, noise);
}

// Channels are mixed by the same rule where the rate changes: a tone on the left and another on
// the right both reach a mono output at half their level; a mono source reaches both channels.
TEST(ConvertPcm, ChannelsAreMixedWhereTheRateChangesToo) {
    const std::vector<int16_t> left = sim::roundedTone(1000, 24000, 24000);
    const std::vector<int16_t> right = sim::roundedTone(3000, 24000, 24000);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < left.size(); ++i) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    const std::vector<int16_t> mono = convertPcm(stereo.data(), left.size(), 24000, 2, 16000, 1);
    ASSERT_EQ(mono.size(), 16000U);
    for (const double hz : {1000.0, 3000.0}) {
        // Measures half a second from 0.25 s in, clear of the edges where the filter meets the
        // start and end of the sound. Both tones fit whole cycles into it: 500 and 1500.
        const sim::ToneLevel level = sim::toneLevel(mono.data() + 4000, 8000, hz, 16000);
        EXPECT_NEAR(level.tone, sim::FIGURES_TONE_AMPLITUDE / 2, 20) << hz << " Hz";
    }

    const std::vector<int16_t> duplicated = convertPcm(left.data(), left.size(), 24000, 1, 16000, 2);
    const std::vector<int16_t> alone = convertMono(left, 24000, 16000);
    // Stops the test on a mismatch, since the loop below indexes both vectors by this relation.
    ASSERT_EQ(duplicated.size(), 2 * alone.size());
    for (size_t i = 0; i < alone.size(); ++i) {
        ASSERT_EQ(duplicated[2 * i], alone[i]) << i;
        ASSERT_EQ(duplicated[2 * i + 1], alone[i]) << i;
    }
}

// The rates speech backends send, brought to the service's 16 kHz: what lies above 8 kHz is
// filtered out rather than folded back, tones in the band stay pure, and nothing comes late.
TEST(ConvertPcm, TheRateIsConvertedBandLimitedWithoutDelay) {
    constexpr uint32_t OUT = 16000;
    for (const uint32_t rate : {22050U, 24000U, 44100U, 48000U}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz to 16000 Hz");
        EXPECT_EQ(convertMono(std::vector<int16_t>(rate), rate, OUT).size(), OUT) << "a second gives a second";
        for (const double hz : sim::aboveNyquistTones(rate, OUT)) {
            // Half a second of tone. The 0 dB check further down shows that levels are relative to
            // this same test tone, so at most a thousandth of its amplitude may remain.
            const std::vector<int16_t> out = convertMono(sim::roundedTone(hz, rate, rate / 2), rate, OUT);
            EXPECT_LE(sim::levelDb(out), -60.0) << hz << " Hz above the output's Nyquist frequency";
        }
        for (const double hz : {1000.0, 3000.0}) {
            const std::vector<int16_t> out = convertMono(sim::roundedTone(hz, rate, rate), rate, OUT);
            EXPECT_GE(sim::sinadDb(out, hz, OUT), 70.0) << hz << " Hz";
            EXPECT_NEAR(sim::levelDb(out), 0.0, 0.1) << hz << " Hz keeps its level";
        }
        const double delay = sim::clickDelayMs(convertMono(sim::click(rate, 0.3), rate, OUT), OUT);
        // The absolute value bounds a click that comes too early as well as one that comes too
        // late.
        EXPECT_LE(std::abs(delay), 10.0) << "a click comes out at its own time";
        PcmConverter converter(rate, 1, OUT, 1);
        // The middle size is 20 ms of source, for example 480 frames at 24000 Hz.
        for (const uint64_t piece : {uint64_t{1}, uint64_t{rate / 50}, uint64_t{1152}}) {
            const double held = sim::heldBackMs(
                [&](const int16_t* source, uint64_t frames, std::vector<int16_t>& out) {
                    converter.convert(source, frames, out);
                },
                rate, OUT, piece);
            EXPECT_LE(held, 10.0) << "pieces of " << piece << " frames";
            // The tail is thrown away; finish() is called so that the next piece size starts on an
            // empty stream.
            std::vector<int16_t> rest;
            converter.finish(rest);
        }
    }
}

// Audio converted piece by piece, in pieces of any size, comes out as the whole converted at once;
// finish() brings out what the filter held back and readies the converter for the next stream.
TEST(PcmConverter, PiecesJoinedEqualTheWholeConverted) {
    // The rows below cover rates going down, going up and staying equal, with channels mixed,
    // duplicated and kept.
    struct Formats {
        uint32_t source_rate;
        uint32_t source_channels;
        uint32_t target_rate;
        uint32_t target_channels;
    };
    const std::vector<Formats> formats = {
        {24000, 1, 16000, 1}, {44100, 2, 16000, 1}, {48000, 2, 16000, 2}, {16000, 1, 48000, 2},
        {22050, 1, 16000, 1}, {8000, 2, 44100, 2},  {16000, 2, 16000, 1}, {48000, 1, 8000, 1},
    };
    // Declared outside the loops, so the two random passes of a format cut the source differently.
    std::mt19937 random(3);
    constexpr uint64_t FRAMES = 5000;
    for (const Formats& f : formats) {
        const std::vector<int16_t> source = randomSamples(FRAMES * f.source_channels, f.source_rate);
        const std::vector<int16_t> whole =
            convertPcm(source.data(), FRAMES, f.source_rate, f.source_channels, f.target_rate, f.target_channels);
        // The division rounds down to whole frames before the channels are multiplied in. 8000 Hz
        // to 44100 Hz gives 27562.5, so 27562 frames and 55124 samples; multiplying by the
        // channels first would give 55125, half a frame too many.
        ASSERT_EQ(whole.size(), f.target_rate * FRAMES / f.source_rate * f.target_channels);
        // One converter serves all five passes, so anything finish() left behind would spoil the
        // next comparison.
        PcmConverter converter(f.source_rate, f.source_channels, f.target_rate, f.target_channels);
        // 0 stands for pieces of random length from 0 to 700 frames.
        for (const uint64_t piece_frames : {uint64_t{1}, uint64_t{7}, uint64_t{1152}, uint64_t{0}, uint64_t{0}}) {
            SCOPED_TRACE(std::to_string(f.source_rate) + " Hz/" + std::to_string(f.source_channels) + " ch to " +
                         std::to_string(f.target_rate) + " Hz/" + std::to_string(f.target_channels) +
                         " ch in pieces of " + std::to_string(piece_frames) + " frames");
            std::vector<int16_t> pieces;
            for (uint64_t at = 0; at < FRAMES;) {
                // The last piece is cut to what remains: 1152 goes in four times, then 392 frames.
                // A random length of 0 is passed on too, so an empty piece must change nothing.
                const uint64_t frames = std::min(FRAMES - at, piece_frames == 0 ? random() % 701 : piece_frames);
                // Position counts frames while the data is interleaved samples, so frame 1152 of a
                // stereo source starts at sample 2304.
                converter.convert(source.data() + at * f.source_channels, frames, pieces);
                at += frames;
            }
            converter.finish(pieces);
            EXPECT_EQ(pieces, whole);
        }
    }
}

}  // namespace
}  // namespace parlen::audio
