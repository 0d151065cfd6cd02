/*
 * Measures silence as the time since last_activity_time_, which loud audio, resetTimeout() and
 * start() move forward under time_mutex_. monitorLoop() compares it with the timeout on its own
 * thread, sleeping for one poll between checks. On a timeout it publishes the event, runs the
 * callback and clears is_running_, but its thread stays joinable until start() or the destructor
 * joins it.
 */
#include "wakeword/vad_module.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace parlen::wakeword {

namespace {

using std::chrono::steady_clock;

constexpr double ACTIVITY_MEAN_SQUARE = 1000000.0;

// Truncates: 4.9 s of silence counts as 4, so a timeout of 5 is not reached yet.
int64_t wholeSecondsSince(steady_clock::time_point since, steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace

VADModule::VADModule(common::EventBus& event_bus, uint32_t timeout_seconds, std::chrono::milliseconds poll)
    : event_bus_(event_bus),
      poll_(std::max(poll, std::chrono::milliseconds(1))),
      timeout_seconds_(timeout_seconds),
      last_activity_time_(steady_clock::now()),
      last_timeout_time_(last_activity_time_) {}

VADModule::~VADModule() {
    stop();
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // After a timeout is_running_ is already false and stop() returns without joining. Destroying
    // a joinable std::thread would end the process.
    if (monitor_thread_.joinable()) {
        monitor_thread_.join();
    }
}

void VADModule::start() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (is_running_.exchange(true)) {
        return;
    }
    // Assigning to a joinable std::thread would end the process too, so the old monitor is joined
    // first.
    if (monitor_thread_.joinable()) {
        monitor_thread_.join();  // a monitor that ended by timeout
    }
    {
        std::lock_guard<std::mutex> lock(time_mutex_);
        // Set before the thread exists; otherwise its first check could count the time spent
        // stopped as silence and fire at once.
        last_activity_time_ = steady_clock::now();
    }
    monitor_thread_ = std::thread(&VADModule::monitorLoop, this);
    std::cout << "VAD module started\n";
}

void VADModule::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!is_running_.exchange(false)) {
        std::cout << "[VAD] stop() called but already stopped\n";
        return;
    }
    std::cout << "[VAD] Stopping VAD, notifying condition variable\n";
    {
        // Taking the mutex orders this notification after the monitor's check of is_running_.
        std::lock_guard<std::mutex> lock(monitor_cv_mutex_);
    }
    monitor_cv_.notify_all();
    if (monitor_thread_.joinable()) {
        std::cout << "[VAD] Joining monitor thread...\n";
        try {
            monitor_thread_.join();
            std::cout << "[VAD] Monitor thread joined successfully\n";
        } catch (const std::exception& e) {
            std::cerr << "[VAD] Exception during thread join: " << e.what() << "\n";
        }
    } else {
        std::cout << "[VAD] Monitor thread not joinable (already finished?)\n";
    }
    std::cout << "VAD module stopped\n";
}

bool VADModule::isRunning() const {
    return is_running_.load();
}

bool VADModule::processAudio(const int16_t* samples, size_t count) {
    if (!is_running_.load()) {
        return false;
    }
    const bool active = detectVoiceActivity(samples, count);
    if (active) {
        std::lock_guard<std::mutex> lock(time_mutex_);
        last_activity_time_ = steady_clock::now();
    }
    return active;
}

void VADModule::setSilenceTimeoutCallback(TimeoutCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    timeout_callback_ = std::move(callback);
}

void VADModule::setTimeout(uint32_t seconds) {
    timeout_seconds_.store(seconds);
}

void VADModule::resetTimeout() {
    std::lock_guard<std::mutex> lock(time_mutex_);
    last_activity_time_ = steady_clock::now();
}

bool VADModule::detectVoiceActivity(const int16_t* samples, size_t count) const {
    if (samples == nullptr || count == 0) {
        return false;
    }
    // Summed in double, since a single square can reach 1,073,741,824 and a few of those would
    // overflow 32 bits.
    double sum_of_squares = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double sample = samples[i];
        sum_of_squares += sample * sample;
    }
    // The comparison is strict: samples all at 1000 give exactly 1,000,000 and are silence, while
    // samples all at 1001 give 1,002,001 and are activity.
    return sum_of_squares / static_cast<double>(count) > ACTIVITY_MEAN_SQUARE;
}

void VADModule::monitorLoop() {
    while (is_running_.load()) {
        std::unique_lock<std::mutex> time_lock(time_mutex_);
        const auto now = steady_clock::now();
        const int64_t silent_seconds = wholeSecondsSince(last_activity_time_, now);
        const uint32_t timeout = timeout_seconds_.load();
        // With a timeout of 5, a 1 s poll and activity 0.5 s after the start, the check at about 5
        // s sees 4 whole seconds and waits; the one at about 6 s sees 5 and fires.
        const bool fires = silent_seconds >= timeout && wholeSecondsSince(last_timeout_time_, now) >= timeout;
        if (!fires) {
            // Released before the sleep, so processAudio() and resetTimeout() are not blocked for
            // a whole poll.
            time_lock.unlock();
            std::unique_lock<std::mutex> wait_lock(monitor_cv_mutex_);
            monitor_cv_.wait_for(wait_lock, poll_, [this] { return !is_running_.load(); });
            continue;
        }
        last_timeout_time_ = now;
        time_lock.unlock();

        std::cout << "[VAD] Silence timeout (" << timeout << "s) detected, publishing event\n";
        event_bus_.publish(common::Event(common::EventType::SILENCE_TIMEOUT, common::EventPriority::HIGH));
        {
            std::lock_guard<std::mutex> lock(callback_mutex_);
            if (timeout_callback_) {
                timeout_callback_();
            }
        }
        std::cout << "[VAD] Timeout event published\n";
        // Cleared last, so isRunning() stays true while the event is published and the callback
        // runs.
        is_running_.store(false);
        std::cout << "[VAD] VAD stopping after timeout\n";
        break;
    }
    std::cout << "[VAD] Monitor thread exiting normally\n";
}

}  // namespace parlen::wakeword
