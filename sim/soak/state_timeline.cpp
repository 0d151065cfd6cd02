/*
 * Replays the dialog's state changes in order and measures how long each state held against its
 * bound. feed() checks that a change starts where the last one ended, judges the state it leaves
 * and then makes the new one current; check() judges the state still in progress through the same
 * measure(). A breach is recorded only while `broken` is empty, so the first one stands.
 */
#include "state_timeline.h"

namespace parlen::sim {

namespace {

long long milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

StateTimeline::StateTimeline(std::map<std::string, std::chrono::milliseconds> bounds) : bounds_(std::move(bounds)) {}

bool StateTimeline::feed(const DialogEvent& event, std::optional<std::string>& broken) {
    if (event.kind != DialogEvent::Kind::STATE) {
        return false;
    }
    // The first change is accepted from whatever state it names: there is no earlier change to
    // hold it against and no start time to measure from.
    if (!changes_.empty() && event.from != current_ && !broken) {
        broken = "state change " + event.from + " -> " + event.to + " follows " + current_ +
                 ": a state change was lost or reordered";
    }
    if (!changes_.empty()) {
        const auto lasted = event.at - since_;
        auto& longest = longest_[current_];
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(lasted));
        if (auto over = measure(current_, lasted, "lasted"); over && !broken) {
            broken = *over + " (ended by " + event.to + ", reason " + event.reason + ")";
        }
    }
    current_ = event.to;
    since_ = event.at;
    changes_.push_back(StateChange{event.at, event.from, event.to, event.reason});
    return true;
}

std::optional<std::string> StateTimeline::measure(const std::string& state, Clock::duration lasted,
                                                  const char* how) const {
    const auto bound = bounds_.find(state);
    // A state exactly on its bound passes.
    if (bound == bounds_.end() || lasted <= bound->second) {
        return std::nullopt;
    }
    return state + " " + how + " " + std::to_string(milliseconds(lasted)) + " ms, longer than its bound of " +
           std::to_string(bound->second.count()) + " ms";
}

std::optional<std::string> StateTimeline::check(Clock::time_point now) const {
    if (changes_.empty()) {
        return std::nullopt;
    }
    return measure(current_, now - since_, "has lasted");
}

}  // namespace parlen::sim
