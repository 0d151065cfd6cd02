/*
 * Records by running parec as a child process and copying its output pipe into a growing sample
 * vector. start() launches the child before the reader thread that uses its pipe; stop() ends them
 * in the same order. The reader appends under mutex_ and then signals data_cv_, on which the
 * waiting methods test their conditions again. Samples are only ever appended, so a position stays
 * valid once it has been reached.
 */
#include "sound/speaker_recorder.h"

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
    reader_ = std::thread(&SpeakerRecorder::readLoop, this);
    return true;
}

// Ending parec closes the pipe, which ends the reader.
void SpeakerRecorder::stop() {
    parec_.terminate();
    // Not joinable when start() never succeeded or an earlier stop() has joined already, so the
    // destructor can call stop() in any case.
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
    // Kept outside the predicate so that each wake-up goes on where the last one ended instead of
    // scanning the silence again.
    size_t position = from;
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

void SpeakerRecorder::readLoop() {
    std::vector<uint8_t> buffer(4096);
    size_t pending = 0;
    for (;;) {
        const ssize_t n = read(parec_.outputFd(), buffer.data() + pending, buffer.size() - pending);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the pipe, reached when parec has ended; a read error ends the thread
        // too.
        if (n <= 0) {
            return;
        }
        pending += static_cast<size_t>(n);
        // A read may end in the middle of a sample. With 5 bytes pending, 2 samples are stored and
        // the fifth byte moves to the front, where the next read continues behind it.
        const size_t whole = pending / 2;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t old_size = samples_.size();
            samples_.resize(old_size + whole);
            std::memcpy(samples_.data() + old_size, buffer.data(), whole * 2);
        }
        data_cv_.notify_all();
        std::memmove(buffer.data(), buffer.data() + whole * 2, pending - whole * 2);
        pending -= whole * 2;
    }
}

}  // namespace parlen::sim
