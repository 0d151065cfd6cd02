#pragma once

// The silence monitor: while running, publishes one SILENCE_TIMEOUT event (priority HIGH) once
// the configured whole seconds have passed without voice activity, then stops itself. Activity
// is loud captured audio (RMS above 1000) or a resetTimeout() call. The monitor looks at the
// silence once per poll (1 s by default), so the event comes up to one poll after the timeout.
//
// Threads: start, stop, processAudio, resetTimeout and setTimeout may be called from any thread
// (the controller's and the capture path's); the monitor runs on a thread of its own, which
// publishes the event and runs the callback. start and stop are serialised with each other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/event_bus.h"

namespace parlen::wakeword {

class VADModule {
public:
    using TimeoutCallback = std::function<void()>;

    static constexpr std::chrono::milliseconds DEFAULT_POLL{1000};

    // A poll below a millisecond counts as one millisecond.
    VADModule(common::EventBus& event_bus, uint32_t timeout_seconds, std::chrono::milliseconds poll = DEFAULT_POLL);
    ~VADModule();

    VADModule(const VADModule&) = delete;
    VADModule& operator=(const VADModule&) = delete;

    // Starts a new silence count; does nothing when already running.
    void start();
    // Wakes the monitor from its wait and joins it: returns at once unless the monitor is in the
    // middle of publishing its event.
    void stop();
    bool isRunning() const;

    // True when the samples hold voice activity, which restarts the silence count; false (and no
    // effect) when the monitor is not running.
    bool processAudio(const int16_t* samples, size_t count);
    // Runs on the monitor thread with callback_mutex_ held: it must not call
    // setSilenceTimeoutCallback, start or stop.
    void setSilenceTimeoutCallback(TimeoutCallback callback);
    // Takes effect at the monitor's next check, within one poll.
    void setTimeout(uint32_t seconds);
    void resetTimeout();

    // Mean square above 1,000,000, i.e. an RMS level above 1000; no samples, no activity.
    bool detectVoiceActivity(const int16_t* samples, size_t count) const;

private:
    void monitorLoop();  // on monitor_thread_

    common::EventBus& event_bus_;
    const std::chrono::milliseconds poll_;
    std::atomic<bool> is_running_{false};
    std::atomic<uint32_t> timeout_seconds_;
    std::chrono::steady_clock::time_point last_activity_time_;
    std::chrono::steady_clock::time_point last_timeout_time_;
    std::mutex time_mutex_;
    TimeoutCallback timeout_callback_;
    std::mutex callback_mutex_;
    std::thread monitor_thread_;
    std::condition_variable monitor_cv_;
    std::mutex monitor_cv_mutex_;
    std::mutex lifecycle_mutex_;  // serialises start and stop, which both touch monitor_thread_
};

}  // namespace parlen::wakeword
