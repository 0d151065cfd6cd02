#pragma once

// Accounts for the client states the service reports per spoken answer, from the backend's
// record of received frames: "speaking" when an answer's first audio plays and "speak_finish"
// when it has played out. Each answer the backend opens gets a window from the moment it was
// sent to the moment the next one is sent; the client states that arrive in it belong to it.
//
// Rules per answer:
// - at most one "speaking" and one "speak_finish";
// - none "speak_finish" for an answer that was interrupted or that timed out without audio;
// - no time-out for an answer whose audio played ("speaking"): the idle time after its audio ends
//   it (the soak runs with an idle time shorter than the audio time-out);
// - exactly one for an answer that played to its end after "speaking", when the link to the
//   backend stayed up meanwhile (otherwise the message may have been lost with the link).
//
// Not thread-safe: one caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlen::sim {

class AnswerLedger {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        OPEN,         // not ended yet
        COMPLETED,    // played out (or farewell)
        INTERRUPTED,  // a wake-up or the backend's interrupt cut it short
        TIMED_OUT,    // no playable audio in time
    };

    // A client state as the backend received it (steady clock, as the record's "steady_us").
    void addClientState(int64_t steady_us, const std::string& state);
    // A new answer was sent at `sent`: the previous answer's window closes there and it is judged.
    std::optional<std::string> open(Clock::time_point sent, const std::string& name);
    // audio: some of its audio arrived (the answer event's "audio"), so "speaking" is owed too.
    void setOutcome(Outcome outcome, bool audio = false);
    // The link to the backend failed while the current answer was open.
    void noteLinkFault();
    // Judges the answer still open, its window reaching to now.
    std::optional<std::string> close();
    // Whether the current answer has played out after its "speaking" (or with audio, its
    // "speaking" still on its way) and lacks "speak_finish" yet, so that a caller waits for them
    // before the next answer opens the next window.
    bool owesSpeakFinish() const;

    // From an answer event's "dialog_end" (played, interrupted, timed_out).
    static Outcome outcomeOf(const std::string& dialog_end);
    int judged() const { return judged_; }
    // Answers judged so far that ended so; link_kept: only those whose link stayed up meanwhile.
    int judgedAs(Outcome outcome, bool link_kept) const;
    int judgedWithLinkFault() const { return judged_with_link_fault_; }

private:
    struct Answer {
        int64_t sent_us = 0;
        std::string name;
        Outcome outcome = Outcome::OPEN;
        bool link_fault = false;
        bool audio = false;
    };
    struct ClientState {
        int64_t steady_us = 0;
        std::string state;
    };

    std::optional<std::string> judge(const Answer& answer, int64_t until_us);
    void count(const Answer& answer, int64_t until_us, int& speaking, int& finished) const;

    std::optional<Answer> current_;
    std::vector<ClientState> states_;
    int judged_ = 0;
    int judged_with_link_fault_ = 0;
    std::map<Outcome, int> judged_as_, judged_as_link_kept_;
};

}  // namespace parlen::sim
