#pragma once

// What the thread that serves one sound device knows about it, kept for the log, the status line
// and the watchdog: whether the device is away (since when, why), when to try it again, and
// whether the thread is inside a driver call and for how long.
//
// A device that fails is logged once at warn (device, error), then once a minute while it stays
// away (attempts, last error), and once when it is back. A device that worked is tried again at
// once; attempts that fail back off from FIRST_RETRY, doubling up to LAST_RETRY.
//
// Threads: the device's thread writes (opened, failed, enterCall, leaveCall); any thread reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/interfaces.h"

namespace parlen::audio {

class DeviceWatch {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds FIRST_RETRY{500};
    static constexpr std::chrono::milliseconds LAST_RETRY{5000};
    static constexpr std::chrono::seconds SUMMARY_EVERY{60};

    // role names the device for people: "microphone", "speaker".
    DeviceWatch(std::string role, std::string device_name);

    // The device is open and works: the back-off starts again from its first step.
    void opened();
    // The device failed (could not be opened, or an error that ALSA's recovery cannot mend): it
    // counts as away from now (or since its first failure) and is tried again after the back-off.
    void failed(const std::string& error);
    // Time left until the next attempt; zero when one is due.
    std::chrono::milliseconds untilRetry() const;
    // Forgets an away device without a line (the owner stopped wanting it).
    void reset();
    // Since opened(), until failed() or reset().
    bool up() const { return up_; }

    // Bracket a driver call that may hang; `call` must be a string literal.
    void enterCall(const char* call);
    void leaveCall();

    // Any thread.
    common::DeviceHealth health() const;

private:
    const std::string role_;
    const std::string device_name_;

    mutable std::mutex mutex_;
    bool down_ = false;                // guarded by mutex_
    uint64_t down_since_ms_ = 0;       // guarded by mutex_; wall clock
    std::string last_error_;           // guarded by mutex_
    uint64_t attempts_ = 0;            // failed attempts while away; guarded by mutex_
    uint64_t losses_ = 0;              // times it went away; guarded by mutex_; kept by reset()
    std::chrono::milliseconds backoff_{FIRST_RETRY};  // guarded by mutex_
    Clock::time_point retry_at_;       // guarded by mutex_
    Clock::time_point summary_at_;     // guarded by mutex_

    std::atomic<bool> up_{false};
    std::atomic<const char*> call_{nullptr};
    std::atomic<int64_t> call_started_ns_{0};  // steady clock
};

}  // namespace parlen::audio
