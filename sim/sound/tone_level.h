#pragma once

// How loud one frequency is in a block of samples, for tests and benchmarks that tag each sound
// with a tone of its own and look for it again (at the speaker, or in what the backend heard).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace parlen::sim {

struct ToneLevel {
    double tone = 0.0;  // amplitude of the tone (peak, in sample units)
    double rms = 0.0;   // root mean square of the whole block
    double rest = 0.0;  // root mean square of what remains once the tone is taken out

    // The share of the block's energy that is the tone (a pure sine gives 1).
    double share() const { return rms > 0.0 ? std::min(1.0, tone * tone / 2.0 / (rms * rms)) : 0.0; }
};

// One Goertzel bin over samples[0, count). A frequency with whole periods in the block (a multiple
// of 100 Hz in 10 ms) is measured exactly; others leak a little into `rest`.
inline ToneLevel toneLevel(const int16_t* samples, std::size_t count, double tone_hz, uint32_t rate) {
    ToneLevel level;
    if (count == 0) {
        return level;
    }
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * tone_hz / rate);
    double s1 = 0.0, s2 = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        energy += x * x;
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    const double n = static_cast<double>(count);
    level.tone = 2.0 * std::sqrt(power) / n;
    level.rms = std::sqrt(energy / n);
    level.rest = std::sqrt(std::max(0.0, energy - level.tone * level.tone / 2.0 * n) / n);
    return level;
}

}  // namespace parlen::sim
