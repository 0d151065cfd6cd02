#pragma once

// Accounts for the client states the service reports per spoken answer, from the backend's
// record of received frames: "speaking" when an answer's first audio plays, and "speak_finish"
// when it has played out ("speak_failed" when the speaker could not play all of it). Each answer
// the backend opens gets a window from the moment it was sent to the moment the next one is sent;
// the client states that the service sent in it belong to it. A state is placed by when the
// service sent it, not by when the backend read it: on a loaded machine the backend may read an
// answer's states only after the next answer has gone out.
//
// Rules per answer:
// - at most one "speaking" and one end report ("speak_finish" or "speak_failed");
// - no end report for an answer that was interrupted or that timed out without audio;
// - "speak_failed" only for an answer during which the sound server was taken away;
// - no time-out for an answer whose audio played ("speaking"): the idle time after its audio ends
//   it (the soak runs with an idle time shorter than the audio time-out);
// - exactly one end report for an answer that played to its end after "speaking", when the link
//   to the backend stayed up meanwhile (otherwise the message may have been lost with the link).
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

    // A client state the backend received, placed at the moment the service sent it (steady
    // clock, microseconds; see sentAt()).
    void addClientState(int64_t sent_us, const std::string& state);
    // Where on the steady clock a client state was sent: the record's receipt ("steady_us",
    // "wall_ms") less the transit that the message's own "timestamp" (the sender's wall clock,
    // milliseconds) shows.
    static int64_t sentAt(int64_t received_steady_us, int64_t received_wall_ms, int64_t sent_wall_ms);
    // The service says (in its output) that it sent a client state for the current answer.
    void noteSent(const std::string& state);
    // A new answer was sent at `sent`: the previous answer's window closes there and it is judged.
    std::optional<std::string> open(Clock::time_point sent, const std::string& name);
    // audio: some of its audio arrived (the answer event's "audio"), so "speaking" is owed too.
    void setOutcome(Outcome outcome, bool audio = false);
    // The link to the backend failed while the current answer was open.
    void noteLinkFault();
    // The sound server went away while the current answer was open.
    void noteSoundFault();
    // Judges the answer still open, its window reaching to now.
    std::optional<std::string> close();
    // Whether a client state of the current answer may still reach the backend: the service has
    // said it sent more than the backend has received, or the answer has played out after its
    // "speaking" (or, with audio, its "speaking" still on its way) and no end report has come yet.
    // A caller waits for it before the next answer opens the next window.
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
        bool sound_fault = false;
        int states_sent = 0;  // as the service's output says
    };
    struct ClientState {
        int64_t steady_us = 0;
        std::string state;
    };

    std::optional<std::string> judge(const Answer& answer, int64_t until_us);
    struct Counts {
        int speaking = 0;
        int finished = 0;  // "speak_finish"
        int failed = 0;    // "speak_failed"
        int all() const { return speaking + finished + failed; }
    };
    Counts count(const Answer& answer, int64_t until_us) const;

    std::optional<Answer> current_;
    std::vector<ClientState> states_;
    int judged_ = 0;
    int judged_with_link_fault_ = 0;
    std::map<Outcome, int> judged_as_, judged_as_link_kept_;
};

}  // namespace parlen::sim
