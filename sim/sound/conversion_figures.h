#pragma once

// Figures of a sample-rate conversion, measured on test signals: how pure a tone in the band stays
// (SINAD), how much of a tone above the output's Nyquist frequency gets through (it should be
// filtered out, not fold back into the band), and how late the output comes. For the conversion
// tests, which hold these to goals, and the benchmark, which prints them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "sound/tone_level.h"

namespace parlen::sim {

// The level every test tone is made at: half of full scale (-6 dBFS), so that no filter overshoot
// clips, while 16-bit rounding still lies about 90 dB below it.
constexpr double FIGURES_TONE_AMPLITUDE = 16384.0;

// A sine rounded to the nearest sample value (not cut toward zero, which would distort it by itself
// at about -80 dB).
inline std::vector<int16_t> roundedTone(double hz, uint32_t rate, uint64_t frames,
                                        double amplitude = FIGURES_TONE_AMPLITUDE) {
    std::vector<int16_t> samples(frames);
    for (uint64_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    }
    return samples;
}

// Signal to noise and distortion of a tone of `hz` in `samples` at `rate`, in dB: the tone's power
// against everything else, over the middle half (the ends hold the filter's start and end). Exact
// when the middle half holds whole periods (whole hundreds of hertz in a second of audio).
inline double sinadDb(const std::vector<int16_t>& samples, double hz, uint32_t rate) {
    const size_t from = samples.size() / 4;
    const ToneLevel level = toneLevel(samples.data() + from, samples.size() / 2, hz, rate);
    if (level.rest <= 0.0) {
        return 200.0;
    }
    return 20.0 * std::log10(level.tone / std::numbers::sqrt2 / level.rest);
}

// The power of the middle half of `samples` against a tone of `amplitude`, in dB (0: as loud).
inline double levelDb(const std::vector<int16_t>& samples, double amplitude = FIGURES_TONE_AMPLITUDE) {
    const size_t from = samples.size() / 4;
    const size_t count = samples.size() / 2;
    double energy = 0.0;
    for (size_t i = from; i < from + count; ++i) {
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    const double power = energy / static_cast<double>(count);
    return 10.0 * std::log10(std::max(power, 1e-12) / (amplitude * amplitude / 2.0));
}

// Tones above the Nyquist frequency of a 16 kHz output that a source at `source_rate` can hold:
// close above it, where a filter's edge lies, and on to the source's own limit.
inline std::vector<double> aboveNyquistTones(uint32_t source_rate, uint32_t target_rate) {
    std::vector<double> tones;
    const double nyquist = target_rate / 2.0;
    for (const double above : {50.0, 200.0, 500.0, 1000.0, 2000.0, 3000.0, 5000.0, 8000.0, 12000.0, 15000.0}) {
        if (nyquist + above < source_rate / 2.0 - 50.0) {
            tones.push_back(nyquist + above);
        }
    }
    return tones;
}

// A click at 100 ms of a source at `rate` that lasts `seconds`.
inline std::vector<int16_t> click(uint32_t rate, double seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * rate));
    samples[rate / 10] = 30000;
    return samples;
}

// How much later than at 100 ms the converted click of click() peaks, in milliseconds (negative:
// earlier).
inline double clickDelayMs(const std::vector<int16_t>& converted, uint32_t rate) {
    size_t peak = 0;
    for (size_t i = 1; i < converted.size(); ++i) {
        if (converted[i] > converted[peak]) {
            peak = i;
        }
    }
    return (static_cast<double>(peak) - rate / 10.0) * 1000.0 / rate;
}

// The most that a streaming converter holds back, in milliseconds of the output: the source is fed
// in pieces of `piece_frames`, and after each the output so far is compared with what the source
// so far stands for. `convert(source, frames, output)` appends to output.
template <typename Convert>
double heldBackMs(Convert convert, uint32_t source_rate, uint32_t target_rate, uint64_t piece_frames,
                  double seconds = 1.0) {
    const std::vector<int16_t> source = roundedTone(440.0, source_rate, static_cast<uint64_t>(seconds * source_rate));
    std::vector<int16_t> output;
    double held = 0.0;
    for (uint64_t at = 0; at + piece_frames <= source.size(); at += piece_frames) {
        convert(source.data() + at, piece_frames, output);
        const double due = static_cast<double>(at + piece_frames) * target_rate / source_rate;
        held = std::max(held, due - static_cast<double>(output.size()));
    }
    return held * 1000.0 / target_rate;
}

}  // namespace parlen::sim
