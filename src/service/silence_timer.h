#pragma once

// The silence time-out of a listening phase, as a deadline on the dialog controller's executor:
// while running, it calls on_timeout once the configured whole seconds have passed without voice
// activity in the audio it is fed (or a resetTimeout), and then stops. Being a timer on the same
// executor as every other dialog input, a stop is final: a time-out can never act after the
// dialog has moved on, and a voice that restarts the count is weighed in the order it came.
//
// Thread: the controller's executor only. The controller shuts the executor down before
// destroying the timer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "service/deadline_timer.h"
#include "service/executor.h"

namespace parlen::service {

class SilenceTimer {
public:
    SilenceTimer(Executor& executor, std::chrono::seconds timeout, std::function<void()> on_timeout);

    SilenceTimer(const SilenceTimer&) = delete;
    SilenceTimer& operator=(const SilenceTimer&) = delete;

    // Starts a new silence count; does nothing when already running.
    void start();
    void stop();
    bool isRunning() const { return timer_.isPending(); }
    // A new count from now, when running.
    void resetTimeout();
    // True when the samples hold voice activity, which restarts the count; false (and no effect)
    // when not running.
    bool processAudio(const int16_t* samples, size_t count);

    // Mean square above 1,000,000, i.e. an RMS level above 1000; no samples, no activity.
    static bool detectVoiceActivity(const int16_t* samples, size_t count);

private:
    void arm();

    DeadlineTimer timer_;
    const std::chrono::seconds timeout_;
    const std::function<void()> on_timeout_;
};

}  // namespace parlen::service
