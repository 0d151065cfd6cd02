/*
 * Turns fixed English text into speech WAV files, WAV files into raw samples, and timing samples
 * into a summary. Set-up steps pass through require, which prints to stderr and exits with status
 * 1, so callers need no error paths of their own. The path makeSpeechWav returns can go straight
 * into wavSamples; summarise is independent of both.
 */
#pragma once

// Material and statistics for the audio benchmarks: speech made with espeak-ng and sox, MP3 made
// with lame, and summaries of timing samples.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sound/child_process.h"
#include "sound/sound_files.h"
#include "support/process.h"

namespace parlen::bench {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
        std::exit(1);
    }
}

// Speech as a 16-bit WAV file at `rate` and `channels`; returns its path.
inline std::filesystem::path makeSpeechWav(const std::filesystem::path& dir, const std::string& name, uint32_t rate,
                                           uint32_t channels) {
    const std::filesystem::path wav = dir / (name + ".wav");
    require(sim::makeSpeechWav(wav,
                               "The robot turns towards you, listens to your question and answers it. "
                               "Then it waits for the next question, or walks back to its place.",
                               rate, channels),
            "espeak-ng or sox");
    return wav;
}

inline std::vector<int16_t> wavSamples(const std::filesystem::path& wav) {
    const std::filesystem::path raw = wav.string() + ".raw";
    // The raw output has no header and keeps the WAV's rate and channel count, so stereo samples
    // come out interleaved.
    require(sim::runProgram({"sox", wav.string(), "-t", "raw", raw.string()}), "sox");
    return sim::readRawSamples(raw);
}

struct Summary {
    double median = 0.0;
    double p95 = 0.0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
};

// Takes a copy because sorting would reorder the caller's samples; empty input gives all zeros.
inline Summary summarise(std::vector<double> values) {
    Summary summary;
    if (values.empty()) {
        return summary;
    }
    std::sort(values.begin(), values.end());
    summary.min = values.front();
    summary.max = values.back();
    summary.median = values[values.size() / 2];
    // Picks an existing sample without interpolating: 30 values give index 28, the second largest,
    // while the median takes index 15, the upper middle one.
    summary.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
    double total = 0.0;
    for (double value : values) {
        total += value;
    }
    summary.mean = total / static_cast<double>(values.size());
    return summary;
}

}  // namespace parlen::bench
