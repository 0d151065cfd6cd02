#include "audio/device_watch.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"
#include "common/types.h"

namespace parlen::audio {

namespace {

common::Logger& logger() {
    return common::Logger::getInstance();
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(DeviceWatch::Clock::now().time_since_epoch()).count();
}

}  // namespace

DeviceWatch::DeviceWatch(std::string role, std::string device_name)
    : role_(std::move(role)), device_name_(std::move(device_name)) {}

void DeviceWatch::opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = true;
    backoff_ = FIRST_RETRY;
    retry_at_ = {};
    if (!down_) {
        return;
    }
    const uint64_t away_ms = common::nowMs() - down_since_ms_;
    logger().info("[Audio] The " + role_ + " (" + device_name_ + ") is back after " + std::to_string(away_ms / 1000) +
                  " s and " + std::to_string(attempts_) + " failed attempts");
    down_ = false;
    down_since_ms_ = 0;
    attempts_ = 0;
    last_error_.clear();
}

void DeviceWatch::failed(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // A device that worked until now is tried again at once (a stream may just need reopening);
    // one that could not be opened waits out the back-off.
    const bool was_up = up_.exchange(false);
    ++attempts_;
    last_error_ = error;
    if (!down_) {
        down_ = true;
        ++losses_;
        down_since_ms_ = common::nowMs();
        summary_at_ = now + SUMMARY_EVERY;
        logger().warn("[Audio] The " + role_ + " (" + device_name_ + ") is away: " + error + "; trying again from " +
                      std::to_string(FIRST_RETRY.count()) + " ms to every " + std::to_string(LAST_RETRY.count()) +
                      " ms");
    } else if (now >= summary_at_) {
        summary_at_ = now + SUMMARY_EVERY;
        logger().warn("[Audio] The " + role_ + " (" + device_name_ + ") is still away, for " +
                      std::to_string((common::nowMs() - down_since_ms_) / 1000) + " s, " + std::to_string(attempts_) +
                      " failed attempts; the last: " + error);
    }
    if (was_up) {
        retry_at_ = now;
        return;
    }
    retry_at_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LAST_RETRY));
}

std::chrono::milliseconds DeviceWatch::untilRetry() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void DeviceWatch::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = false;
    down_ = false;
    down_since_ms_ = 0;
    attempts_ = 0;
    backoff_ = FIRST_RETRY;
    retry_at_ = {};
    last_error_.clear();
}

void DeviceWatch::enterCall(const char* call) {
    call_started_ns_ = steadyNs();
    call_ = call;
}

void DeviceWatch::leaveCall() {
    call_ = nullptr;
}

common::DeviceHealth DeviceWatch::health() const {
    common::DeviceHealth health;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        health.down_since_ms = down_ ? down_since_ms_ : 0;
        health.losses = losses_;
    }
    health.call = call_;
    if (health.call != nullptr) {
        health.call_ms = static_cast<uint64_t>(std::max<int64_t>(0, steadyNs() - call_started_ns_) / 1000000);
    }
    return health;
}

}  // namespace parlen::audio
