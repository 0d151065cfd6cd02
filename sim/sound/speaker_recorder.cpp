/*
 * Captures the speaker's monitor by running parec as a child process and reading its output pipe
 * on a second thread. That thread appends samples and notes the arrival time after a read, then
 * wakes the waiting callers; both lists are shared under one mutex. Positions are converted to
 * times and back by finding the block in the arrival list and counting samples within it at the
 * nominal rate.
 */
#include "sound/speaker_recorder.h"

#include <algorithm>
#include <iterator>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace parlen::sim {

SpeakerRecorder::SpeakerRecorder(uint32_t sample_rate, std::chrono::milliseconds latency)
    : sample_rate_(sample_rate), latency_(latency) {}

SpeakerRecorder::~SpeakerRecorder() {
    stop();
}

bool SpeakerRecorder::start() {
    if (!parec_.start({"parec", "--device=parlen_speaker.monitor", "--rate=" + std::to_string(sample_rate_),
                       "--channels=1", "--format=s16le", "--raw", "--latency-msec=" + std::to_string(latency_.count())},
                      true)) {
        return false;
    }
    // The thread starts only once the child runs, because it reads the pipe's descriptor without a
    // lock.
    reader_ = std::thread(&SpeakerRecorder::readLoop, this);
    return true;
}

// Ending parec closes the pipe, which ends the reader.
void SpeakerRecorder::stop() {
    parec_.terminate();
    // Lets stop() run twice, or without a successful start(), as the destructor may do.
    if (reader_.joinable()) {
        reader_.join();
    }
}

bool SpeakerRecorder::waitForData(std::chrono::milliseconds timeout) {
    return waitForSamples(1, timeout);
}

bool SpeakerRecorder::waitForSamples(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return data_cv_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
}

std::optional<size_t> SpeakerRecorder::waitForSound(size_t from, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t position = from;
    // The search position outlives each wake-up, so samples already found silent are not scanned
    // again while the recording grows.
    const bool heard = data_cv_.wait_for(lock, timeout, [&] {
        for (; position < samples_.size(); ++position) {
            if (samples_[position] != 0) {
                return true;
            }
        }
        return false;
    });
    return heard ? std::optional<size_t>(position) : std::nullopt;
}

std::vector<int16_t> SpeakerRecorder::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

std::vector<int16_t> SpeakerRecorder::samplesFrom(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= samples_.size()) {
        return {};
    }
    return std::vector<int16_t>(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
}

size_t SpeakerRecorder::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

uint32_t SpeakerRecorder::sampleRate() const {
    return sample_rate_;
}

std::optional<std::chrono::steady_clock::time_point> SpeakerRecorder::timeOf(size_t position) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry's first value is the recording's size after the block, so the block holding a
    // position is the first with a size of at least position + 1. With blocks ending at 160 and
    // 320, position 159 lies in the first and 160 in the second.
    const auto block = std::lower_bound(arrivals_.begin(), arrivals_.end(), position + 1,
                                        [](const auto& arrival, size_t end) { return arrival.first < end; });
    if (block == arrivals_.end()) {
        return std::nullopt;
    }
    // At 16000 Hz, position 240 in a block ending at 320 is 80 samples, or 5000 microseconds,
    // before the arrival.
    const auto after = std::chrono::microseconds(static_cast<int64_t>((block->first - position) * 1000000 / sample_rate_));
    return block->second - after;
}

size_t SpeakerRecorder::positionAt(std::chrono::steady_clock::time_point when) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto block = std::lower_bound(arrivals_.begin(), arrivals_.end(), when,
                                        [](const auto& arrival, auto time) { return arrival.second < time; });
    if (block == arrivals_.end()) {
        return samples_.size();
    }
    // Within the block, by the rate: the block's last sample sounded when it arrived.
    const auto early = std::chrono::duration_cast<std::chrono::microseconds>(block->second - when).count();
    // For a time 5 ms before the arrival at 16000 Hz, this steps back 80 samples from the block's
    // end.
    const auto back = static_cast<size_t>(std::max<int64_t>(0, early) * sample_rate_ / 1000000);
    const size_t start = block == arrivals_.begin() ? 0 : std::prev(block)->first;
    // Never reaches back past the block's own start, even when the time lies in a gap between two
    // arrivals.
    return std::max(start, block->first - std::min(back, block->first));
}

std::optional<size_t> firstSilence(const std::vector<int16_t>& samples, size_t from, size_t run) {
    size_t zeros = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        // With run 3 and zeros at 5, 6 and 7, the count reaches 3 at index 7 and the result is 5;
        // a nonzero sample in between starts the count again.
        zeros = samples[i] == 0 ? zeros + 1 : 0;
        if (zeros == run) {
            return i + 1 - run;
        }
    }
    return std::nullopt;
}

void SpeakerRecorder::readLoop() {
    std::vector<uint8_t> buffer(4096);
    size_t pending = 0;
    for (;;) {
        const ssize_t n = read(parec_.outputFd(), buffer.data() + pending, buffer.size() - pending);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        pending += static_cast<size_t>(n);
        // A read may end in the middle of a sample. The odd byte is moved to the front of the
        // buffer below and completed by the next read.
        const size_t whole = pending / 2;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t old_size = samples_.size();
            samples_.resize(old_size + whole);
            std::memcpy(samples_.data() + old_size, buffer.data(), whole * 2);
            arrivals_.emplace_back(samples_.size(), std::chrono::steady_clock::now());
        }
        data_cv_.notify_all();
        std::memmove(buffer.data(), buffer.data() + whole * 2, pending - whole * 2);
        pending -= whole * 2;
    }
}

}  // namespace parlen::sim
