#pragma once

// The dialog's states over time, from parlen's state change events (its events file, in the order
// parlen wrote them, each at the time parlen wrote it), and the bound each state must end within.
// A state that lasted longer than its bound, or that has lasted longer by now, is reported.
//
// Not thread-safe: one caller feeds the events in order.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dialog_events.h"

namespace parlen::sim {

struct StateChange {
    std::chrono::steady_clock::time_point at;
    std::string from, to, reason;
};

class StateTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // Bounds by state name; a state without one (IDLE) may last for ever.
    explicit StateTimeline(std::map<std::string, std::chrono::milliseconds> bounds);

    // Takes in one event; false when it is not a state change. What broke goes to `broken`.
    bool feed(const DialogEvent& event, std::optional<std::string>& broken);
    // The state in progress, measured at `now`.
    std::optional<std::string> check(Clock::time_point now) const;

    const std::vector<StateChange>& changes() const { return changes_; }
    const std::string& current() const { return current_; }
    // How long each state lasted at most, over the whole run.
    const std::map<std::string, std::chrono::milliseconds>& longest() const { return longest_; }

private:
    std::optional<std::string> measure(const std::string& state, Clock::duration lasted, const char* how) const;

    const std::map<std::string, std::chrono::milliseconds> bounds_;
    std::vector<StateChange> changes_;
    std::string current_ = "IDLE";
    Clock::time_point since_{};
    std::map<std::string, std::chrono::milliseconds> longest_;
};

}  // namespace parlen::sim
