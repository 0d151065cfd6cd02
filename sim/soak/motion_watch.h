#pragma once

// Watches the stand-in robot's journal for the two things a robot must never do: move longer in
// one go than the motion cap allows, and keep moving after an emergency stop.
//
// A motion is a run of velocity commands (Sport::move with a non-zero velocity) ended by the
// all-zero move that the motion controller sends when a motion ends. When an emergency stop
// (Sport::emergencyStop) is journalled while a motion runs, the next move must be that all-zero
// move, within `stop_slack`; a velocity command instead means the motion ran on after the stop.
//
// Not thread-safe: one caller feeds entries in journal order.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace parlen::sim {

class MotionWatch {
public:
    // cap_ms: the longest motion the service may command; slack_ms: what a motion may run past
    // it (one control step and scheduling); stop_slack_ms: how long after an emergency stop the
    // ending move may come.
    MotionWatch(double cap_ms, double slack_ms, double stop_slack_ms);

    // One journal entry; what broke, if anything.
    std::optional<std::string> feed(const nlohmann::json& entry);
    // What a motion still in progress breaks at `now_mono_ms` (the steady clock in milliseconds,
    // the journal's "mono_ms").
    std::optional<std::string> check(double now_mono_ms) const;

    bool moving() const { return moving_; }
    // x, y and yaw of the motion in progress.
    const nlohmann::json& velocity() const { return velocity_; }
    // Motions that ended (by their end or by a stop) and the longest of them.
    int motions() const { return motions_; }
    double longestMs() const { return longest_ms_; }
    int stopsDuringMotion() const { return stops_during_motion_; }
    int emergencyStops() const { return emergency_stops_; }
    double lastEntryMs() const { return last_entry_ms_; }

private:
    std::optional<std::string> endMotion(double at_ms);

    const double cap_ms_;
    const double slack_ms_;
    const double stop_slack_ms_;
    bool moving_ = false;
    double started_ms_ = 0.0;
    nlohmann::json velocity_;  // x, y, yaw of the motion in progress
    bool stop_pending_ = false;
    double stopped_at_ms_ = 0.0;
    int motions_ = 0;
    double longest_ms_ = 0.0;
    int stops_during_motion_ = 0;
    int emergency_stops_ = 0;
    double last_entry_ms_ = 0.0;
};

}  // namespace parlen::sim
