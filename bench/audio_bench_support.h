#pragma once

// Material and statistics for the audio benchmarks: speech made with espeak-ng and sox, MP3 made
// with lame, and summaries of timing samples.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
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

// One line on standard output: the name in a column of name_width, then the median, 95th
// percentile and maximum of the samples, each followed by the unit, and their number.
inline void printMedianP95Max(const std::string& name, const std::vector<double>& values, int name_width,
                              const char* unit = " ms") {
    std::cout << std::left << std::setw(name_width) << name;
    if (values.empty()) {
        std::cout << "no samples\n";
        return;
    }
    const Summary summary = summarise(values);
    std::cout << std::right << std::fixed << std::setprecision(1) << "median " << std::setw(7) << summary.median
              << unit << "   p95 " << std::setw(7) << summary.p95 << unit << "   max " << std::setw(7) << summary.max
              << unit << "   (n=" << values.size() << ")\n";
}

}  // namespace parlen::bench
