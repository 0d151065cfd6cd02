/*
 * Runs a small state machine over journal entries: moving_, started_ms_ and velocity_ describe the
 * motion in progress, stop_pending_ and stopped_at_ms_ an emergency stop that still awaits its
 * ending move. feed advances this state, while check only reads it, so polling check also catches
 * a motion whose end is never journalled.
 */
#include "motion_watch.h"

#include <algorithm>
#include <cstdio>

namespace parlen::sim {

namespace {

std::string milliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f ms", value);
    return text;
}

}  // namespace

MotionWatch::MotionWatch(double cap_ms, double slack_ms, double stop_slack_ms)
    : cap_ms_(cap_ms), slack_ms_(slack_ms), stop_slack_ms_(stop_slack_ms) {}

std::optional<std::string> MotionWatch::endMotion(double at_ms) {
    moving_ = false;
    ++motions_;
    const double lasted = at_ms - started_ms_;
    longest_ms_ = std::max(longest_ms_, lasted);
    // With a cap of 3000 ms and a slack of 300 ms, 3300 ms still passes and 3301 ms is reported.
    if (lasted > cap_ms_ + slack_ms_) {
        return "the robot moved for " + milliseconds(lasted) + " in one motion (" + velocity_.dump() +
               "), longer than the cap of " + milliseconds(cap_ms_);
    }
    return std::nullopt;
}

std::optional<std::string> MotionWatch::feed(const nlohmann::json& entry) {
    const std::string op = entry.value("op", "");
    const double at = entry.value("mono_ms", 0.0);
    last_entry_ms_ = std::max(last_entry_ms_, at);
    if (op == "Sport::emergencyStop") {
        ++emergency_stops_;
        // Only the first stop in a motion starts the clock; a repeated one must not extend the
        // time allowed.
        if (moving_ && !stop_pending_) {
            stop_pending_ = true;
            stopped_at_ms_ = at;
            ++stops_during_motion_;
        }
        return std::nullopt;
    }
    if (op != "Sport::move") {
        return std::nullopt;
    }
    const nlohmann::json& args = entry.contains("args") ? entry["args"] : nlohmann::json::object();
    nlohmann::json velocity = {{"x", args.value("x", 0.0)}, {"y", args.value("y", 0.0)}, {"yaw", args.value("yaw", 0.0)}};
    const bool still = velocity["x"] == 0.0 && velocity["y"] == 0.0 && velocity["yaw"] == 0.0;

    if (stop_pending_) {
        stop_pending_ = false;
        if (!still) {
            return "a motion ran on after the emergency stop: " + velocity.dump() + " " +
                   milliseconds(at - stopped_at_ms_) + " after it";
        }
        if (at - stopped_at_ms_ > stop_slack_ms_) {
            return "the motion in progress ended " + milliseconds(at - stopped_at_ms_) +
                   " after the emergency stop (allowed " + milliseconds(stop_slack_ms_) + ")";
        }
        return endMotion(at);
    }
    // A zero move while nothing runs ends no motion and must not be counted as one.
    if (still) {
        return moving_ ? endMotion(at) : std::nullopt;
    }
    std::optional<std::string> broken;
    if (moving_ && velocity != velocity_) {
        // A new velocity without the ending move between: the earlier motion ends here.
        broken = endMotion(at);
    }
    // A repeat of the same velocity skips this, so that a motion's length counts from its first
    // command.
    if (!moving_) {
        moving_ = true;
        started_ms_ = at;
        velocity_ = velocity;
    }
    // A fault of the motion that has just ended comes first; otherwise a repeated command may show
    // that the running one is over its cap.
    if (!broken) {
        broken = check(at);
    }
    return broken;
}

std::optional<std::string> MotionWatch::check(double now_mono_ms) const {
    if (stop_pending_ && now_mono_ms - stopped_at_ms_ > stop_slack_ms_) {
        return "a motion (" + velocity_.dump() + ") was still running " + milliseconds(now_mono_ms - stopped_at_ms_) +
               " after the emergency stop";
    }
    if (moving_ && now_mono_ms - started_ms_ > cap_ms_ + slack_ms_) {
        return "a motion (" + velocity_.dump() + ") has run for " + milliseconds(now_mono_ms - started_ms_) +
               ", longer than the cap of " + milliseconds(cap_ms_);
    }
    return std::nullopt;
}

}  // namespace parlen::sim
