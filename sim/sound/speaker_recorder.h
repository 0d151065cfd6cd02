#pragma once

// Records the robot's speaker, the monitor of the card's "parlen_speaker" sink, as 16-bit mono
// samples, with parec on a reader thread of its own. The recording is continuous from its
// first sample on, so positions in it are times at the speaker.
//
// A new recording stream delivers its first data 0.4 to 2 s after it connects: start the
// recorder and wait for waitForData before making the sound it must catch.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sound/child_process.h"

namespace parlen::sim {

class SpeakerRecorder {
public:
    // The card's speaker sink renders in blocks as long as the shortest latency asked of it, and
    // a new playback stream starts at the next block: `latency` is thereby also the resolution
    // at which sound starts are placed in the recording.
    explicit SpeakerRecorder(uint32_t sample_rate = 16000,
                             std::chrono::milliseconds latency = std::chrono::milliseconds(10));
    // Stops recording.
    ~SpeakerRecorder();

    SpeakerRecorder(const SpeakerRecorder&) = delete;
    SpeakerRecorder& operator=(const SpeakerRecorder&) = delete;

    // Starts parec on the card named by the environment (PULSE_SERVER); false when it cannot.
    bool start();
    void stop();

    // Waits until at least one sample has arrived.
    bool waitForData(std::chrono::milliseconds timeout);

    // Waits until the recording holds at least `count` samples.
    bool waitForSamples(size_t count, std::chrono::milliseconds timeout);

    // Waits until a sample at or after position `from` is not silent (the card's sinks give
    // exact zeros for silence) and returns its position; nullopt at the deadline.
    std::optional<size_t> waitForSound(size_t from, std::chrono::milliseconds timeout);

    // Everything recorded so far, oldest first.
    std::vector<int16_t> samples() const;
    // The samples from position `from` on; empty when the recording is not that long yet.
    std::vector<int16_t> samplesFrom(size_t from) const;
    size_t size() const;
    uint32_t sampleRate() const;

    // When the sample at `position` sounded, on the steady clock: the arrival of the block that
    // held it, less the samples that followed it in the block. It lags the speaker by the card's
    // own latency (about one block); nullopt for a position not recorded yet.
    std::optional<std::chrono::steady_clock::time_point> timeOf(size_t position) const;
    // The first position that sounded at or after `when` (the recording's size when none has yet).
    size_t positionAt(std::chrono::steady_clock::time_point when) const;

private:
    void readLoop();

    uint32_t sample_rate_;
    std::chrono::milliseconds latency_;
    ChildProcess parec_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable data_cv_;
    std::vector<int16_t> samples_;
    // For every block read: the recording's size after it, and when it arrived.
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

// Start of the first run of at least `run` exact zeros at or after `from` in a recording: the
// card's sinks give exact zeros where nothing plays, while speech, even between words, is never
// that still for a millisecond.
std::optional<size_t> firstSilence(const std::vector<int16_t>& samples, size_t from, size_t run);

}  // namespace parlen::sim
