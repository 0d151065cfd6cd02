#pragma once

// parlen's dialog events (its events file, "events.file": one JSON line per state change and per
// answer's end) as the simulation reads them: the soak's and the demo's record of what the dialog
// did and when, instead of its log lines.
//
// Not thread-safe: one caller.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "line_follower.h"

namespace parlen::sim {

struct DialogEvent {
    enum class Kind { STATE, ANSWER };
    Kind kind = Kind::STATE;
    // When parlen wrote it, on the monotonic clock that steady_clock reads in this process too.
    std::chrono::steady_clock::time_point at;
    // A state change: from -> to, and its reason. An answer's end: the reason of the state change
    // that ended it.
    std::string from, to, reason;
    // An answer's end as its metric counts it (played, interrupted, timed_out, link_lost), and how
    // the dialog itself ended it whatever the link did (played, interrupted, timed_out).
    std::string end, dialog_end;
    // Some of the answer's audio arrived.
    bool audio = false;

    // nullopt for a line that is no event of either kind.
    static std::optional<DialogEvent> parse(const std::string& line);
    // For people: "A -> B (reason: R)" as the log says it; "answer ended: played (reason: R)",
    // or "answer ended: link_lost (played by the dialog, reason: R)" when the two ends differ.
    std::string describe() const;
};

class DialogEventLog {
public:
    explicit DialogEventLog(std::filesystem::path path);

    // Takes in what parlen appended since the last call.
    void update();
    const std::vector<DialogEvent>& events() const { return events_; }
    // Index of the first state change at or after `since` that matches (an empty name or reason
    // matches any), reading on until the timeout.
    std::optional<size_t> waitForState(const std::string& from, const std::string& to, const std::string& reason,
                                       std::chrono::milliseconds timeout, size_t since);
    size_t size() const { return events_.size(); }
    const DialogEvent& at(size_t index) const { return events_.at(index); }

private:
    LineFollower follower_;
    std::vector<DialogEvent> events_;
};

}  // namespace parlen::sim
