#pragma once

// Sound material for the audio tests: speech made at test time with espeak-ng and sox, raw
// sample files, tone detection, and finding a played buffer inside a recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "sound/child_process.h"
#include "sound/sound_files.h"
#include "sound/tone_level.h"

namespace parlen::test {

using sim::readFileBytes;
using sim::readRawSamples;

// A spoken sentence as a 16-bit WAV file at `rate` and `channels` (channels beyond the first
// repeat it), the same as a raw file of little-endian samples, and its interleaved samples.
struct Speech {
    std::filesystem::path wav;
    std::filesystem::path raw;
    std::vector<int16_t> samples;
};

inline Speech makeSpeech(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                         uint32_t rate, uint32_t channels) {
    Speech speech;
    speech.wav = dir / (name + ".wav");
    speech.raw = dir / (name + ".raw");
    EXPECT_TRUE(sim::makeSpeechWav(speech.wav, text, rate, channels)) << "espeak-ng or sox failed";
    // The raw file is made from the finished WAV file: sox dithers when it converts, differently
    // on every run.
    EXPECT_TRUE(sim::runProgram({"sox", speech.wav.string(), "-t", "raw", speech.raw.string()})) << "sox failed";
    speech.samples = readRawSamples(speech.raw);
    return speech;
}

// Relative power of `frequency` in a window (Goertzel): 0.5 for a pure sine, 0 for silence.
inline double toneLevel(const int16_t* samples, size_t count, double frequency, double rate) {
    return sim::toneLevel(samples, count, frequency, static_cast<uint32_t>(rate)).share() / 2.0;
}

// The sequence of tones heard in `recording` from `from` on: each 20 ms window is given the
// candidate frequency that dominates it (silent windows none), and runs collapse into one entry.
inline std::vector<double> toneSequence(const std::vector<int16_t>& recording, size_t from,
                                        const std::vector<double>& candidates, double rate) {
    const size_t window = static_cast<size_t>(rate / 50);
    std::vector<double> sequence;
    for (size_t start = from; start + window <= recording.size(); start += window) {
        double best = 0.0;
        double best_level = 0.2;
        for (double frequency : candidates) {
            const double level = toneLevel(recording.data() + start, window, frequency, rate);
            if (level > best_level) {
                best_level = level;
                best = frequency;
            }
        }
        if (best != 0.0 && (sequence.empty() || sequence.back() != best)) {
            sequence.push_back(best);
        }
    }
    return sequence;
}

// Normalised correlation of `a` with `b` delayed by `lag` samples, over their overlap.
inline double correlationAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t lag) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (size_t i = 0; i < a.size() && i + lag < b.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i + lag];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i + lag]) * b[i + lag];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The delay of `b` against `a`, up to `max_lag` samples, at which they correlate best.
inline size_t bestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t max_lag) {
    size_t best = 0;
    double best_correlation = -2.0;
    for (size_t lag = 0; lag <= max_lag; ++lag) {
        const double correlation = correlationAt(a, b, lag);
        if (correlation > best_correlation) {
            best_correlation = correlation;
            best = lag;
        }
    }
    return best;
}

// The samples of one channel of interleaved audio.
inline std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, size_t channels, size_t index) {
    std::vector<int16_t> result;
    for (size_t i = index; i < interleaved.size(); i += channels) {
        result.push_back(interleaved[i]);
    }
    return result;
}

inline std::vector<int16_t> tone(double frequency, double seconds, double rate, int16_t amplitude = 8000) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * frequency * i / rate + 0.5));
    }
    return samples;
}

inline size_t firstNonZero(const std::vector<int16_t>& samples, size_t from = 0) {
    while (from < samples.size() && samples[from] == 0) {
        ++from;
    }
    return from;
}

// PulseAudio fades a new stream in over its first few dozen samples, changing them by at most one
// step; everything after reaches the card's sinks unchanged.
constexpr size_t FADE_IN_SAMPLES = 320;

// Whether `expected` sounds in `recording` at or after `from`, after nothing but silence, every
// sample that carries sound (two steps or more from zero) there in order and exact. What a card
// does to a stream by itself is not held against it:
// - the first and the last FADE_IN_SAMPLES may differ by a step (a fade), so they are not compared;
// - samples within a step of silence may come out as silence, or a step off;
// - the sound may be interrupted by runs of silence: PipeWire's graph, on a loaded machine, now and
//   then plays a cycle or more of zeros (16 ms seen) while the stream waits, and the sound then
//   goes on where it was.
// A piece of the sound dropped, repeated or altered still fails, and so does sound that is not the
// expected one before it.
inline ::testing::AssertionResult containsUnchanged(const std::vector<int16_t>& recording, size_t from,
                                                   const std::vector<int16_t>& expected) {
    struct Sample {
        size_t at;
        int16_t value;
    };
    auto carriesSound = [](int16_t value) { return value >= 2 || value <= -2; };
    if (expected.size() < 2 * FADE_IN_SAMPLES) {
        return ::testing::AssertionFailure() << "the expected sound is too short to find";
    }
    std::vector<Sample> wanted;
    size_t may_sound_before = 0;  // samples before the first compared one that a step may make sound
    for (size_t i = 0; i < expected.size() - FADE_IN_SAMPLES; ++i) {
        if (i >= FADE_IN_SAMPLES && carriesSound(expected[i])) {
            wanted.push_back({i, expected[i]});
        } else if (wanted.empty() && expected[i] != 0) {
            ++may_sound_before;
        }
    }
    constexpr size_t KEY = 32;
    if (wanted.size() < KEY) {
        return ::testing::AssertionFailure() << "the expected sound is silent";
    }
    std::vector<Sample> heard;
    for (size_t p = from; p < recording.size(); ++p) {
        if (carriesSound(recording[p])) {
            heard.push_back({p, recording[p]});
        }
    }
    auto sameFrom = [&](size_t h, size_t w, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            if (heard[h + k].value != wanted[w + k].value) {
                return false;
            }
        }
        return true;
    };
    size_t start = heard.size();
    for (size_t h = 0; h + KEY <= heard.size(); ++h) {
        if (sameFrom(h, 0, KEY)) {
            start = h;
            break;
        }
    }
    if (start == heard.size()) {
        return ::testing::AssertionFailure() << "the sound's beginning is not in the recording";
    }
    if (start > may_sound_before) {
        return ::testing::AssertionFailure() << "sound at sample " << heard[0].at - from
                                             << " of the recording, before the expected one";
    }
    for (size_t w = 0; w < wanted.size(); ++w) {
        if (start + w >= heard.size()) {
            return ::testing::AssertionFailure() << "the recording ends at sample " << wanted[w].at << " of "
                                                 << expected.size();
        }
        const Sample& got = heard[start + w];
        if (got.value != wanted[w].value) {
            return ::testing::AssertionFailure()
                   << "sample " << wanted[w].at << " of " << expected.size() << " is " << got.value << ", not "
                   << wanted[w].value << " (at " << got.at - from << " in the recording, "
                   << static_cast<long>(got.at - heard[start].at) - static_cast<long>(wanted[w].at - wanted[0].at)
                   << " samples of silence put in before it)";
        }
    }
    return ::testing::AssertionSuccess();
}

// An ALSA device "parlen_stuck" whose driver calls hang the way a stuck sound server's plug-in
// holds its caller: ALSA's file plug-in on a FIFO. Capture and playback: the open blocks for ever
// (nobody writes to, or reads from, the FIFO). While the object lives,
// ALSA's configuration is the card's (ALSA_CONFIG_PATH) plus this device; the threads left stuck
// stay stuck until the process ends.
class StuckAlsaDevice {
public:
    static constexpr const char* NAME = "parlen_stuck";

    explicit StuckAlsaDevice(const std::filesystem::path& dir) {
        const std::filesystem::path microphone = dir / "microphone.fifo";
        const std::filesystem::path speaker = dir / "speaker.fifo";
        if (::mkfifo(microphone.c_str(), 0600) != 0 || ::mkfifo(speaker.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed in " + dir.string());
        }
        const char* card = std::getenv("ALSA_CONFIG_PATH");
        if (card != nullptr) {
            previous_ = card;
        }
        const std::filesystem::path config = dir / "asound.conf";
        std::ofstream file(config);
        if (!previous_.empty()) {
            file << "<" << previous_ << ">\n";
        }
        file << "pcm." << NAME << " {\n  type file\n  slave.pcm { type null }\n  file \"" << speaker.string()
             << "\"\n  infile \"" << microphone.string() << "\"\n  format \"raw\"\n}\n";
        file.close();
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    }

    ~StuckAlsaDevice() {
        if (previous_.empty()) {
            ::unsetenv("ALSA_CONFIG_PATH");
        } else {
            ::setenv("ALSA_CONFIG_PATH", previous_.c_str(), 1);
        }
    }

    StuckAlsaDevice(const StuckAlsaDevice&) = delete;
    StuckAlsaDevice& operator=(const StuckAlsaDevice&) = delete;

private:
    std::string previous_;
};

}  // namespace parlen::test
