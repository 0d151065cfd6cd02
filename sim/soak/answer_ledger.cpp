#include "answer_ledger.h"

#include <algorithm>
#include <limits>

namespace parlen::sim {

namespace {

int64_t microseconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

const char* nameOf(AnswerLedger::Outcome outcome) {
    switch (outcome) {
        case AnswerLedger::Outcome::OPEN: return "still open";
        case AnswerLedger::Outcome::COMPLETED: return "completed";
        case AnswerLedger::Outcome::INTERRUPTED: return "interrupted";
        case AnswerLedger::Outcome::TIMED_OUT: return "timed out";
    }
    return "?";
}

}  // namespace

void AnswerLedger::addClientState(int64_t sent_us, const std::string& state) {
    states_.push_back({sent_us, state});
}

int64_t AnswerLedger::sentAt(int64_t received_steady_us, int64_t received_wall_ms, int64_t sent_wall_ms) {
    // Both wall-clock figures are whole milliseconds: the transit is known to within one.
    return received_steady_us - std::max<int64_t>(0, received_wall_ms - sent_wall_ms) * 1000;
}

void AnswerLedger::noteSent(const std::string& state) {
    if (current_ && (state == "speaking" || state == "speak_finish" || state == "speak_failed")) {
        ++current_->states_sent;
    }
}

AnswerLedger::Outcome AnswerLedger::outcomeOf(const std::string& dialog_end) {
    if (dialog_end == "interrupted") return Outcome::INTERRUPTED;
    if (dialog_end == "timed_out") return Outcome::TIMED_OUT;
    if (dialog_end == "played") return Outcome::COMPLETED;
    return Outcome::OPEN;
}

std::optional<std::string> AnswerLedger::open(Clock::time_point sent, const std::string& name) {
    std::optional<std::string> broken;
    const int64_t at = microseconds(sent);
    if (current_) {
        broken = judge(*current_, at);
    }
    current_ = Answer{};
    current_->sent_us = at;
    current_->name = name;
    // What arrived before this answer was sent can belong to no later answer.
    std::erase_if(states_, [at](const ClientState& s) { return s.steady_us < at; });
    return broken;
}

void AnswerLedger::setOutcome(Outcome outcome, bool audio) {
    if (!current_) return;
    current_->outcome = outcome;
    current_->audio = audio;
}

void AnswerLedger::noteLinkFault() {
    if (current_) current_->link_fault = true;
}

void AnswerLedger::noteSoundFault() {
    if (current_) current_->sound_fault = true;
}

std::optional<std::string> AnswerLedger::close() {
    if (!current_) {
        return std::nullopt;
    }
    auto broken = judge(*current_, std::numeric_limits<int64_t>::max());
    current_.reset();
    return broken;
}

int AnswerLedger::judgedAs(Outcome outcome, bool link_kept) const {
    const auto& counts = link_kept ? judged_as_link_kept_ : judged_as_;
    const auto found = counts.find(outcome);
    return found == counts.end() ? 0 : found->second;
}

bool AnswerLedger::owesSpeakFinish() const {
    // Also after a link fault: the message may still come (on a new link, or on one that the
    // service is about to drop), and it must be counted here, not in the next answer's window.
    if (!current_) {
        return false;
    }
    const Counts counts = count(*current_, std::numeric_limits<int64_t>::max());
    // What the service sent on a link that failed may never come.
    if (!current_->link_fault && counts.all() < current_->states_sent) {
        return true;
    }
    if (current_->outcome != Outcome::COMPLETED) {
        return false;
    }
    // Both client states may still be on their way when the answer's end is read at once.
    return counts.finished + counts.failed == 0 &&
           (counts.speaking == 1 || (counts.speaking == 0 && current_->audio));
}

AnswerLedger::Counts AnswerLedger::count(const Answer& answer, int64_t until_us) const {
    Counts counts;
    for (const auto& state : states_) {
        if (state.steady_us < answer.sent_us || state.steady_us >= until_us) continue;
        counts.speaking += state.state == "speaking" ? 1 : 0;
        counts.finished += state.state == "speak_finish" ? 1 : 0;
        counts.failed += state.state == "speak_failed" ? 1 : 0;
    }
    return counts;
}

std::optional<std::string> AnswerLedger::judge(const Answer& answer, int64_t until_us) {
    ++judged_;
    ++judged_as_[answer.outcome];
    if (answer.link_fault) {
        ++judged_with_link_fault_;
    } else {
        ++judged_as_link_kept_[answer.outcome];
    }
    const Counts counted = count(answer, until_us);
    const int speaking = counted.speaking;
    const int ends = counted.finished + counted.failed;
    const std::string what = "answer " + answer.name + " (" + nameOf(answer.outcome) + "): ";
    std::string counts =
        std::to_string(speaking) + " \"speaking\" and " + std::to_string(counted.finished) + " \"speak_finish\"";
    if (counted.failed > 0) {
        counts += " and " + std::to_string(counted.failed) + " \"speak_failed\"";
    }
    if (speaking > 1 || ends > 1) {
        return what + "reported more than once: " + counts;
    }
    if ((answer.outcome == Outcome::INTERRUPTED || answer.outcome == Outcome::TIMED_OUT) && ends > 0) {
        const char* report = counted.finished > 0 ? "\"speak_finish\"" : "\"speak_failed\"";
        return what + report + " for an answer that did not play to its end (" + counts + ")";
    }
    if (counted.failed > 0 && !answer.sound_fault) {
        return what + "\"speak_failed\", though the sound server stayed up while it played (" + counts + ")";
    }
    if (answer.outcome == Outcome::TIMED_OUT && speaking == 1) {
        // Its audio played: once the queue has played out, the idle time ends the answer, with
        // "speak_finish"; the time-out is for answers that bring no audio.
        return what + "its audio played, yet it was ended by the time-out for answers without audio, so no "
                      "\"speak_finish\" was sent";
    }
    if (answer.outcome == Outcome::COMPLETED && !answer.link_fault && speaking == 1 && ends == 0) {
        return what + "played to its end but no \"speak_finish\" reached the backend";
    }
    return std::nullopt;
}

}  // namespace parlen::sim
