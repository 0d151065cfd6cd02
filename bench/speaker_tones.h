#pragma once

// Steady tones as answer audio, and finding them again in the speaker recording, so that the
// dialog benchmark can tell which sound the speaker plays in every 10 ms window: the answer's own
// tone, something else (the spoken prompts), or silence.
//
// A tone whose frequency is a whole multiple of 100 Hz fills a 10 ms window with whole periods, so
// one Goertzel bin measures its amplitude exactly; the rest of the window's energy is the other
// sound.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio_bench_support.h"
#include "sound/tone_level.h"

namespace parlen::bench {

struct WindowSound {
    double tone = 0.0;  // amplitude of the tone in the window (peak, in sample units)
    double rest = 0.0;  // RMS of what remains once the tone is taken out
};

// The sound of samples[from, from + count) at one frequency.
inline WindowSound windowSound(const std::vector<int16_t>& samples, size_t from, size_t count, double tone_hz,
                               uint32_t rate) {
    const sim::ToneLevel level = sim::toneLevel(samples.data() + from, count, tone_hz, rate);
    return {level.tone, level.rest};
}

// Consecutive windows of `window` samples from `from` on, as many as the samples hold.
inline std::vector<WindowSound> windowSounds(const std::vector<int16_t>& samples, size_t from, size_t window,
                                             double tone_hz, uint32_t rate) {
    std::vector<WindowSound> sounds;
    for (size_t start = from; start + window <= samples.size(); start += window) {
        sounds.push_back(windowSound(samples, start, window, tone_hz, rate));
    }
    return sounds;
}

// A steady tone of `seconds` at `rate`, mono, with 5 ms ramps at both ends so that the encoder
// sees no click, encoded by lame into `mp3`.
inline void makeToneMp3(const std::filesystem::path& mp3, double tone_hz, double amplitude, double seconds,
                        uint32_t rate) {
    const auto count = static_cast<size_t>(seconds * rate);
    const size_t ramp = rate / 200;
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double edge = std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(count - i) / ramp});
        samples[i] = static_cast<int16_t>(
            std::lround(edge * amplitude * std::sin(2.0 * std::numbers::pi * tone_hz * static_cast<double>(i) / rate)));
    }
    const std::filesystem::path wav = mp3.string() + ".wav";
    require(sim::writeWav(wav, samples, rate), "writing a tone");
    require(sim::runProgram({"lame", "--quiet", "-b", "64", wav.string(), mp3.string()}), "lame");
}

// The MP3 decoded again by lame, as 16-bit samples.
inline std::vector<int16_t> decodeMp3(const std::filesystem::path& mp3) {
    const std::filesystem::path wav = mp3.string() + ".decoded.wav";
    require(sim::runProgram({"lame", "--quiet", "--decode", mp3.string(), wav.string()}), "lame --decode");
    return wavSamples(wav);
}

}  // namespace parlen::bench
