/*
 * Turns state change lines into a list of changes and holds the time between two changes to a
 * bound per state. feed() parses a line, checks that it continues from the current state, measures
 * the state that just ended and only then makes the new one current. check() applies the same
 * measurement to the state still in progress. Lines must come in order, because each duration runs
 * from the change before.
 */
#include "state_timeline.h"

namespace parlen::sim {

namespace {

const std::string CHANGED = "[State] State changed: ";

long long milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

StateTimeline::StateTimeline(std::map<std::string, std::chrono::milliseconds> bounds) : bounds_(std::move(bounds)) {}

std::optional<StateChange> StateTimeline::parse(const std::string& text) {
    const size_t at = text.find(CHANGED);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const size_t from = at + CHANGED.size();
    const size_t arrow = text.find(" -> ", from);
    // Searched from the arrow onwards, while the closing bracket is the last one in the line, so a
    // reason may itself contain brackets.
    const size_t open = text.find(" (reason: ", arrow == std::string::npos ? from : arrow);
    const size_t close = text.rfind(')');
    if (arrow == std::string::npos || open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    StateChange change;
    change.from = text.substr(from, arrow - from);
    change.to = text.substr(arrow + 4, open - arrow - 4);
    change.reason = text.substr(open + 10, close - open - 10);
    return change;
}

bool StateTimeline::feed(const std::string& text, Clock::time_point seen, size_t line,
                         std::optional<std::string>& broken) {
    auto change = parse(text);
    if (!change) {
        return false;
    }
    change->at = seen;
    change->line = line;
    // The first change is accepted from whatever state it names. A fault already in `broken` is
    // kept, so the earliest one is reported.
    if (!changes_.empty() && change->from != current_ && !broken) {
        broken = "state change " + change->from + " -> " + change->to + " follows " + current_ +
                 ": a state change was lost or reordered";
    }
    // Before the first change since_ holds no real time, so there is nothing to measure.
    if (!changes_.empty()) {
        const auto lasted = seen - since_;
        auto& longest = longest_[current_];
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(lasted));
        if (auto over = measure(current_, lasted, "lasted"); over && !broken) {
            broken = *over + " (ended by " + change->to + ", reason " + change->reason + ")";
        }
    }
    current_ = change->to;
    since_ = seen;
    changes_.push_back(std::move(*change));
    return true;
}

std::optional<std::string> StateTimeline::measure(const std::string& state, Clock::duration lasted,
                                                  const char* how) const {
    const auto bound = bounds_.find(state);
    // Compared at the clock's own resolution: exactly 5000 ms passes a 5000 ms bound, a fraction
    // more does not.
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
