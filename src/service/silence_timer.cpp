/*
 * Restarts a deadline whenever the audio it is fed is loud enough, and calls the given function if
 * the deadline passes first. The pending timer is itself the running state, so audio or a reset
 * that comes while nothing is pending cannot start a count.
 */
#include "service/silence_timer.h"

#include <iostream>
#include <utility>

namespace parlen::service {

namespace {

constexpr double ACTIVITY_MEAN_SQUARE = 1000000.0;

}  // namespace

SilenceTimer::SilenceTimer(Executor& executor, std::chrono::seconds timeout, std::function<void()> on_timeout)
    : timer_(executor), timeout_(timeout), on_timeout_(std::move(on_timeout)) {}

void SilenceTimer::start() {
    if (isRunning()) {
        return;
    }
    arm();
    std::cout << "VAD module started\n";
}

void SilenceTimer::stop() {
    if (!timer_.cancel()) {
        std::cout << "[VAD] stop() called but already stopped\n";
        return;
    }
    std::cout << "VAD module stopped\n";
}

void SilenceTimer::resetTimeout() {
    if (isRunning()) {
        arm();
    }
}

bool SilenceTimer::processAudio(const int16_t* samples, size_t count) {
    if (!isRunning() || !detectVoiceActivity(samples, count)) {
        return false;
    }
    arm();
    return true;
}

bool SilenceTimer::detectVoiceActivity(const int16_t* samples, size_t count) {
    if (samples == nullptr || count == 0) {
        return false;
    }
    // Summed in double, as two full-scale squares already reach the limit of a 32-bit int. A
    // constant level of 1000 gives exactly 1,000,000, which is not activity; 1001 gives 1,002,001,
    // which is.
    double sum_of_squares = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double sample = samples[i];
        sum_of_squares += sample * sample;
    }
    return sum_of_squares / static_cast<double>(count) > ACTIVITY_MEAN_SQUARE;
}

// Also called while a count is pending, so it relies on the timer replacing the earlier deadline.
void SilenceTimer::arm() {
    timer_.start(timeout_, [this] {
        std::cout << "[VAD] Silence timeout (" << timeout_.count() << "s) detected, publishing event\n";
        std::cout << "[VAD] VAD stopping after timeout\n";
        on_timeout_();
    });
}

}  // namespace parlen::service
