#pragma once

// Decides which of many repeated log lines of one kind are written: the first few of every
// interval; the rest are counted, and the count goes out as one summary line with the next line of
// the kind that is let through. Header-only, so that the board link library (which logs through
// its own logger) and the service's LogThrottle share it.
//
// Any thread may call; one mutex guards the counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace parlen::common {

class RepeatLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Verdict {
        bool write = false;  // write this line
        // Lines held back since the last summary, to be written first as summaryLine(); 0: none.
        uint64_t held_back = 0;
        std::chrono::milliseconds over{0};  // the time they were held back in
    };

    // The clock is for tests; by default the steady clock.
    RepeatLimiter(std::size_t lines_per_interval, std::chrono::milliseconds interval, Clock clock = {})
        : lines_per_interval_(lines_per_interval),
          interval_(interval),
          clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

    Verdict admit() {
        Verdict verdict;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = clock_();
        if (!started_ || now - interval_start_ >= interval_) {
            if (held_back_ > 0) {
                verdict.held_back = std::exchange(held_back_, 0);
                verdict.over = std::chrono::duration_cast<std::chrono::milliseconds>(now - interval_start_);
            }
            started_ = true;
            interval_start_ = now;
            written_in_interval_ = 0;
        }
        if (written_in_interval_ >= lines_per_interval_) {
            ++held_back_;
            return verdict;
        }
        ++written_in_interval_;
        verdict.write = true;
        return verdict;
    }

    uint64_t heldBack() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_back_;
    }

    // "[Log] 5312 more lines like: <kind> (held back in the last 10 s)"
    static std::string summaryLine(const std::string& kind, const Verdict& verdict) {
        return "[Log] " + std::to_string(verdict.held_back) + " more lines like: " + kind + " (held back in the last " +
               std::to_string(verdict.over.count() / 1000) + " s)";
    }

private:
    const std::size_t lines_per_interval_;
    const std::chrono::milliseconds interval_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point interval_start_;
    bool started_ = false;
    std::size_t written_in_interval_ = 0;
    uint64_t held_back_ = 0;
};

}  // namespace parlen::common
