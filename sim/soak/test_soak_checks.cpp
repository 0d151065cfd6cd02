// The soak's checks on made-up records (parlen's events, the robot's journal, client states): each
// must see the fault it is there for, and pass what a sound run writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "answer_ledger.h"
#include "dialog_events.h"
#include "line_follower.h"
#include "metrics_agreement.h"
#include "motion_watch.h"
#include "state_timeline.h"

using namespace parlen::sim;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A journal entry for one velocity command, in the shape MotionWatch reads. With x and yaw both 0
// it is the ending move; a nonzero x or yaw means the robot is moving, so a turn on the spot
// counts as a motion too.
json move(double at_ms, double x, double yaw = 0.0) {
    return {{"mono_ms", at_ms}, {"op", "Sport::move"}, {"args", {{"x", x}, {"y", 0.0}, {"yaw", yaw}, {"mode", 2}}}};
}

json emergencyStop(double at_ms) {
    return {{"mono_ms", at_ms}, {"op", "Sport::emergencyStop"}, {"args", json::object()}, {"result", true}};
}

// Velocity commands every 50 ms from `from` while less than `length` has passed, then the ending
// move, as the motion controller sends them. The first fault found, if any.
std::optional<std::string> walk(MotionWatch& watch, double from, double length, double end_late = 0.0) {
    // Feeding goes on after a fault, so the watch still sees the ending move and a later walk on
    // the same watch starts as a new motion.
    std::optional<std::string> first;
    double at = from;
    // For a start of 1000 and a length of 3000 this sends commands at 1000, 1050 and so on to
    // 3950, and leaves `at` at 4000. The ending move then falls exactly `length` after the first
    // command.
    for (; at - from < length; at += 50.0) {
        if (auto wrong = watch.feed(move(at, 1.0)); wrong && !first) first = wrong;
    }
    if (auto wrong = watch.feed(move(at + end_late, 0.0)); wrong && !first) first = wrong;
    return first;
}

}  // namespace

TEST(MotionWatch, MotionsUpToTheCapPassAndLongerOnesAreCaught) {
    MotionWatch watch(3000.0, 300.0, 300.0);
    // The first walk lasts exactly the cap of 3000 ms, which must still pass. The longest motion
    // checked below is this one, measured from its first command to its ending move.
    EXPECT_FALSE(walk(watch, 1000.0, 3000.0));
    EXPECT_FALSE(walk(watch, 5000.0, 1000.0));
    EXPECT_EQ(watch.motions(), 2);
    EXPECT_NEAR(watch.longestMs(), 3000.0, 1.0);

    // The ending move comes at 13400, 3400 ms after the start. That is past the cap by more than
    // the 300 ms the watch is given as leeway.
    const auto over = walk(watch, 10000.0, 3400.0);
    ASSERT_TRUE(over);
    EXPECT_NE(over->find("longer than the cap"), std::string::npos) << *over;

    // Still running past the cap, with no ending move yet.
    MotionWatch running(3000.0, 300.0, 300.0);
    // A single turning command and then silence. No further entry arrives to trigger a verdict, so
    // check() has to find the overrun from the time alone: 3200 ms is within the leeway above the
    // cap, 3400 ms is not.
    EXPECT_FALSE(running.feed(move(0.0, 0.0, 45.0)));
    EXPECT_FALSE(running.check(3200.0));
    EXPECT_TRUE(running.check(3400.0));
}

TEST(MotionWatch, AMotionMustEndAtTheEmergencyStop) {
    struct Case {
        const char* name;
        std::vector<json> after_walking;
        bool broken;
    };
    // Each case follows a walk with commands from 0 to 950 ms. An ending move 30 ms after the stop
    // is in time, one 500 ms after it is late. A velocity command after the stop is a breach even
    // when the ending move follows at 1090, well within the leeway. In the last case the old
    // motion ended at 1020, so the one starting at 2000 is not held against the stop at 1000.
    const std::vector<Case> cases = {
        {"ending move right after the stop", {emergencyStop(1000.0), move(1030.0, 0.0)}, false},
        {"ending move journalled before the stop", {move(1000.0, 0.0), emergencyStop(1001.0)}, false},
        {"a velocity command after the stop", {emergencyStop(1000.0), move(1040.0, 1.0), move(1090.0, 0.0)}, true},
        {"the ending move comes late", {emergencyStop(1000.0), move(1500.0, 0.0)}, true},
        {"a new motion after the stop has ended the old one",
         {emergencyStop(1000.0), move(1020.0, 0.0), move(2000.0, 0.0, 45.0), move(2050.0, 0.0)}, false},
    };
    for (const auto& c : cases) {
        // A fresh watch for each case, so the stop count and any running motion start from
        // nothing.
        MotionWatch watch(3000.0, 300.0, 300.0);
        std::optional<std::string> first;
        for (double at = 0.0; at < 1000.0; at += 50.0) first = first ? first : watch.feed(move(at, 1.0));
        for (const auto& entry : c.after_walking) {
            if (auto wrong = watch.feed(entry); wrong && !first) first = wrong;
        }
        EXPECT_EQ(first.has_value(), c.broken) << c.name << ": " << first.value_or("");
        // The count must be 1 in the broken cases too, and also where the stop was journalled when
        // the motion had already ended.
        EXPECT_EQ(watch.emergencyStops(), 1) << c.name;
    }

    // No ending move at all: the motion is still running after the stop.
    MotionWatch watch(3000.0, 300.0, 300.0);
    // The motion is far below the 3000 ms cap throughout, so it can fail only through the stop at
    // 100 ms. At 300 ms the stop is 200 ms old and the motion may still be ending; at 500 ms it is
    // 400 ms old and the motion should have ended.
    EXPECT_FALSE(watch.feed(move(0.0, 1.0)));
    EXPECT_FALSE(watch.feed(emergencyStop(100.0)));
    EXPECT_FALSE(watch.check(300.0));
    EXPECT_TRUE(watch.check(500.0));
}

TEST(DialogEvent, ParsesStateChangesAndAnswerEndsAndNothingElse) {
    const auto state = DialogEvent::parse(
        R"({"event":"state","steady_us":100250000,"wall_ms":1767225600123,"from":"LISTENING","to":"PLAYING_TTS","reason":"tts_start"})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, DialogEvent::Kind::STATE);
    EXPECT_EQ(state->from, "LISTENING");
    EXPECT_EQ(state->to, "PLAYING_TTS");
    EXPECT_EQ(state->reason, "tts_start");
    // The 100250000 microseconds in the line are 100250 ms on the steady clock. The wall clock
    // time in the same line must not end up here, since bounds are measured between these stamps.
    EXPECT_EQ(state->at, std::chrono::steady_clock::time_point(100250ms)) << "parlen's own time stamp";
    EXPECT_EQ(state->describe(), "LISTENING -> PLAYING_TTS (reason: tts_start)");

    // `end` and `dialog_end` differ here on purpose: the link was lost for this answer while the
    // dialog interrupted it. Both must survive parsing separately, because the ledger takes its
    // outcome from the dialog's side.
    const auto answer = DialogEvent::parse(
        R"({"event":"answer","steady_us":7,"wall_ms":1,"end":"link_lost","dialog_end":"interrupted","reason":"wakeup_interrupt","audio":true,"audio_to_speaking_ms":3})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, DialogEvent::Kind::ANSWER);
    EXPECT_EQ(answer->end, "link_lost");
    EXPECT_EQ(answer->dialog_end, "interrupted");
    EXPECT_EQ(answer->reason, "wakeup_interrupt");
    EXPECT_TRUE(answer->audio);
    EXPECT_EQ(answer->describe(), "answer ended: link_lost (interrupted by the dialog, reason: wakeup_interrupt)");

    // Lines that must yield nothing, and must not throw: plain log text, a missing time stamp, a
    // time stamp given as a string, a state change without its `from`, an answer without its other
    // fields, an unknown kind of event, and JSON cut off in the middle.
    for (const char* line : {
             "[State] State changed: LISTENING -> PLAYING_TTS (reason: tts_start)",
             R"({"event":"state","from":"IDLE","to":"AWAKENED","reason":"wakeup"})",
             R"({"event":"state","steady_us":"1","from":"IDLE","to":"AWAKENED"})",
             R"({"event":"state","steady_us":1,"to":"AWAKENED","reason":"wakeup"})",
             R"({"event":"answer","steady_us":1,"end":"played"})",
             R"({"event":"later kind","steady_us":1})",
             R"({"event":"state","steady_us":1,"from":"IDLE","to":"AWAK)",
         }) {
        EXPECT_FALSE(DialogEvent::parse(line)) << line;
    }
}

TEST(StateTimeline, HoldsEachStateToItsBound) {
    StateTimeline timeline({{"AWAKENED", 1000ms}, {"LISTENING", 5000ms}});
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    std::optional<std::string> broken;
    // Leaves `kind` at its default, which has to be STATE for feed() to take these events as state
    // changes.
    auto change = [](const char* from, const char* to, std::chrono::steady_clock::time_point at) {
        DialogEvent event;
        event.from = from;
        event.to = to;
        event.reason = "x";
        event.at = at;
        return event;
    };
    DialogEvent answer;
    answer.kind = DialogEvent::Kind::ANSWER;
    answer.at = t0;
    // Fed before the first state change: it must leave the timeline empty, so that the next event
    // still counts as the first.
    EXPECT_FALSE(timeline.feed(answer, broken)) << "an answer's end is no state change";
    EXPECT_TRUE(timeline.feed(change("IDLE", "AWAKENED", t0), broken));
    EXPECT_TRUE(timeline.feed(change("AWAKENED", "LISTENING", t0 + 20ms), broken));
    EXPECT_FALSE(broken);
    // LISTENING began at t0 + 20 ms, so it has lasted 3980 ms here and 5980 ms in the next check,
    // against a bound of 5000 ms. check() changes nothing, so asking about t0 + 6 s does not
    // disturb the earlier event fed afterwards.
    EXPECT_FALSE(timeline.check(t0 + 4s));
    EXPECT_TRUE(timeline.check(t0 + 6s));
    // LISTENING ends after 5080 ms, over its bound. The event is still taken in as a change and
    // returns true; the breach is reported through `broken` alone.
    EXPECT_TRUE(timeline.feed(change("LISTENING", "IDLE", t0 + 5100ms), broken));
    ASSERT_TRUE(broken);
    EXPECT_NE(broken->find("LISTENING lasted"), std::string::npos) << *broken;
    EXPECT_FALSE(timeline.check(t0 + 1h)) << "IDLE has no bound";

    // A separate variable is needed, because feed() keeps a breach already recorded and would not
    // write the new one over it.
    std::optional<std::string> lost;
    // The timeline stands at IDLE, so a change that leaves PLAYING_TTS shows that at least one
    // change in between is missing.
    timeline.feed(change("PLAYING_TTS", "LISTENING", t0 + 6s), lost);
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->find("lost or reordered"), std::string::npos) << *lost;
}

namespace {

// The ledger's answers open at T0; a client state arrives `after` it, on the backend's clock.
const auto T0 = std::chrono::steady_clock::time_point(100s);
// Microseconds on the steady clock, the unit the ledger takes for client states. us(100ms) is
// 100'100'000, as T0 lies at 100 s.
int64_t us(std::chrono::milliseconds after) {
    return std::chrono::duration_cast<std::chrono::microseconds>((T0 + after).time_since_epoch()).count();
}

}  // namespace

TEST(AnswerLedger, SpeakFinishOnlyForAnswersThatPlayedToTheirEnd) {
    using Outcome = AnswerLedger::Outcome;
    const auto t0 = T0;
    enum Fault { NONE, LINK, SOUND };
    struct Case {
        const char* name;
        Outcome outcome;
        Fault fault;
        std::vector<const char*> states;
        bool broken;
    };
    // A fault excuses some outcomes and not others. A link fault excuses a missing speak_finish,
    // but not one sent for an answer that timed out. A sound fault excuses speak_failed for an
    // answer that ran to its end, but not for an interrupted one, and not together with
    // speak_finish. An answer that never reported speaking owes no speak_finish, while one that
    // did cannot end by the time-out.
    const std::vector<Case> cases = {
        {"played out", Outcome::COMPLETED, NONE, {"speaking", "speak_finish"}, false},
        {"played out, no speak_finish", Outcome::COMPLETED, NONE, {"speaking"}, true},
        {"played out, link lost meanwhile", Outcome::COMPLETED, LINK, {"speaking"}, false},
        {"no audio, ended by the marker", Outcome::COMPLETED, NONE, {}, false},
        {"speak_finish twice", Outcome::COMPLETED, NONE, {"speaking", "speak_finish", "speak_finish"}, true},
        {"reported twice", Outcome::COMPLETED, NONE, {"speaking", "speak_finish", "speaking", "speak_finish"}, true},
        {"interrupted", Outcome::INTERRUPTED, NONE, {"speaking"}, false},
        {"interrupted, speak_finish anyway", Outcome::INTERRUPTED, NONE, {"speaking", "speak_finish"}, true},
        {"interrupted, speak_failed anyway", Outcome::INTERRUPTED, SOUND, {"speaking", "speak_failed"}, true},
        {"timed out without audio", Outcome::TIMED_OUT, NONE, {}, false},
        {"timed out, speak_finish anyway", Outcome::TIMED_OUT, LINK, {"speak_finish"}, true},
        {"played, then ended by the time-out", Outcome::TIMED_OUT, NONE, {"speaking"}, true},
        {"speaker lost with the sound server", Outcome::COMPLETED, SOUND, {"speaking", "speak_failed"}, false},
        {"speak_failed, the sound server up", Outcome::COMPLETED, NONE, {"speaking", "speak_failed"}, true},
        {"speak_failed and speak_finish", Outcome::COMPLETED, SOUND, {"speaking", "speak_failed", "speak_finish"}, true},
    };
    for (const auto& c : cases) {
        AnswerLedger ledger;
        // Opening an answer returns the verdict on the one before it. Here there is none, so
        // nothing can be broken.
        EXPECT_FALSE(ledger.open(t0, c.name));
        // Noted after open(), so that the fault falls to the answer under test.
        if (c.fault == LINK) ledger.noteLinkFault();
        if (c.fault == SOUND) ledger.noteSoundFault();
        int i = 1;
        // The states arrive at 100, 200, 300 and at most 400 ms, long before the next answer opens
        // at 5 s, so they belong to this answer.
        for (const char* state : c.states) ledger.addClientState(us(std::chrono::milliseconds(100 * i++)), state);
        ledger.setOutcome(c.outcome);
        // A client state of the next answer belongs to the next answer.
        const auto broken = ledger.open(t0 + 5s, "next");
        ledger.addClientState(us(5100ms), "speaking");
        ledger.addClientState(us(5200ms), "speak_finish");
        ledger.setOutcome(Outcome::COMPLETED);
        EXPECT_EQ(broken.has_value(), c.broken) << c.name << ": " << broken.value_or("");
        // The next answer is a sound one and must pass after every case: a broken answer is
        // reported once and does not spoil the verdict on its successor.
        EXPECT_FALSE(ledger.close()) << c.name;
    }
    EXPECT_EQ(AnswerLedger::outcomeOf("interrupted"), Outcome::INTERRUPTED);
    EXPECT_EQ(AnswerLedger::outcomeOf("timed_out"), Outcome::TIMED_OUT);
    EXPECT_EQ(AnswerLedger::outcomeOf("played"), Outcome::COMPLETED);
    EXPECT_EQ(AnswerLedger::outcomeOf("link_lost"), Outcome::OPEN) << "not a dialog end: the link's";
}

// Before the next answer opens its window, the soak waits for what the last one still owes: its
// client states reach the backend after parlen's event says it played out.
TEST(AnswerLedger, OwesTheClientStatesOfAnAnswerThatPlayedOut) {
    using Outcome = AnswerLedger::Outcome;
    struct Case {
        const char* name;
        Outcome outcome;
        bool audio;
        std::vector<const char*> states;
        bool owed;
    };
    // The debt exists for a completed answer that had audio and lasts until speak_finish has
    // arrived; speaking alone does not settle it. Interrupted answers and those still open owe
    // nothing.
    const std::vector<Case> cases = {
        {"played, neither client state arrived yet", Outcome::COMPLETED, true, {}, true},
        {"played, only speaking arrived", Outcome::COMPLETED, true, {"speaking"}, true},
        {"played, both arrived", Outcome::COMPLETED, true, {"speaking", "speak_finish"}, false},
        {"ended by its marker without audio", Outcome::COMPLETED, false, {}, false},
        {"interrupted", Outcome::INTERRUPTED, true, {"speaking"}, false},
        {"still playing", Outcome::OPEN, true, {"speaking"}, false},
    };
    for (const auto& c : cases) {
        AnswerLedger ledger;
        ledger.open(T0, c.name);
        int i = 1;
        for (const char* state : c.states) ledger.addClientState(us(std::chrono::milliseconds(100 * i++)), state);
        // The audio flag comes from parlen's event and not from the client states. The first and
        // fourth cases have no states and the same outcome, so the flag alone tells a late report
        // from one that is not due.
        ledger.setOutcome(c.outcome, c.audio);
        EXPECT_EQ(ledger.owesSpeakFinish(), c.owed) << c.name;
    }
}

// Three answers: one played out and one interrupted with the link up, one played out while the
// link failed; three wake-ups, two of them timed at the backend; one reconnection, one hang-up.
TEST(MetricsAgreement, TheFileMustCountWhatTheSoakSawWithinWhatALinkFaultLeavesOpen) {
    using Outcome = AnswerLedger::Outcome;
    AnswerLedger ledger;
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    const std::vector<std::pair<Outcome, bool>> answers = {
        {Outcome::COMPLETED, false}, {Outcome::INTERRUPTED, false}, {Outcome::COMPLETED, true}};
    for (const auto& [outcome, link_fault] : answers) {
        (void)ledger.open(t0 + std::chrono::seconds(ledger.judged() + 1), "a");
        if (link_fault) ledger.noteLinkFault();
        ledger.setOutcome(outcome);
    }
    (void)ledger.close();
    // The account points at the ledger and does not own it, so the ledger has to outlive it. Two
    // connections stand for one reconnection, since the first connection is not one.
    SoakAccount own{.wakeups = 3, .uplinks_timed = 2, .connections = 2, .board_hangups = 1, .answers = &ledger};
    const std::string from_idle = R"(parlen_wakeups_total{from_state="IDLE"})";
    const std::string from_playing = R"(parlen_wakeups_total{from_state="PLAYING_TTS"})";
    const std::string uplinks = "parlen_wakeup_to_uplink_seconds_count";
    const std::string played = R"(parlen_answers_total{end="played"})";
    const std::string interrupted = R"(parlen_answers_total{end="interrupted"})";
    const std::string timed_out = R"(parlen_answers_total{end="timed_out"})";
    const std::string link_lost = R"(parlen_answers_total{end="link_lost"})";
    const std::string reconnections = "parlen_backend_reconnections_total";
    const std::string board_losses = "parlen_board_link_losses_total";
    // The wake-ups add up over their starting states, 2 + 1 = 3. Of the three answers, the one
    // with the link fault is counted as link_lost here, though the ledger has it as completed;
    // both readings are acceptable.
    const std::map<std::string, double> agreeing = {
        {from_idle, 2},     {from_playing, 1},  {uplinks, 3},       {played, 1},
        {interrupted, 1},   {link_lost, 1},     {reconnections, 1}, {board_losses, 1},
    };
    struct Case {
        const char* name;
        std::map<std::string, double> changed;
        const char* wrong;  // the start of the disagreement expected; null: none
    };
    // Changes to the agreeing figures. Where an answer is moved from link_lost to another end, the
    // total stays at 3, so the check of that single end has to catch it. With played raised to 2
    // and link_lost left at 1 the total is 4, and the check of the total has to. The uplink count
    // may fall to 1, below the 2 the soak timed, but cannot exceed the 3 wake-ups.
    const std::vector<Case> cases = {
        {"agreeing", {}, nullptr},
        {"the answer of the failed link played out after all", {{played, 2}, {link_lost, 0}}, nullptr},
        {"a wake-up counted twice", {{from_idle, 3}}, "wake-ups:"},
        {"a wake-up not counted", {{from_playing, 0}}, "wake-ups:"},
        {"fewer uplinks timed than the soak saw reach the backend", {{uplinks, 1}}, nullptr},
        {"more uplinks timed than wake-ups", {{uplinks, 4}}, "wake-ups with their first"},
        {"an answer played with the link up not counted", {{played, 0}}, "answers played"},
        {"more interruptions than the soak made", {{interrupted, 2}, {link_lost, 0}}, "answers interrupted"},
        {"a time-out that did not happen", {{timed_out, 1}, {link_lost, 0}}, "answers timed_out"},
        {"more answers than the soak sent", {{played, 2}}, "answers:"},
        {"a link loss with the link up", {{link_lost, 2}}, "answers link_lost"},
        {"a reconnection missing", {{reconnections, 0}}, "backend reconnections"},
        {"a board loss without a hang-up", {{board_losses, 2}}, "board link losses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = agreeing;
        for (const auto& [series, value] : c.changed) values[series] = value;
        // A series absent from the map reads as 0. The agreeing figures rely on this for the
        // timed_out answers, which they do not list.
        const auto wrong = metricsDisagreements(own, [&values](const std::string& series) {
            const auto found = values.find(series);
            return found == values.end() ? 0.0 : found->second;
        });
        if (c.wrong == nullptr) {
            // front() is evaluated only when the expectation fails, and then the list has at least
            // one line.
            EXPECT_TRUE(wrong.empty()) << wrong.front();
        } else {
            std::string lines;
            for (const auto& line : wrong) lines += line + "\n";
            // One changed figure may upset several checks at once, so the expected line can stand
            // anywhere in the list. It is matched by its start, which leaves the numbers in the
            // message free.
            EXPECT_TRUE(std::any_of(wrong.begin(), wrong.end(),
                                    [&c](const std::string& line) { return line.rfind(c.wrong, 0) == 0; }))
                << lines;
        }
    }
}

// The backend of a loaded machine reads an answer's client states late, after the next answer
// has gone out: they still belong to the answer that was playing when the service sent them, and
// the ledger owes them until they have come.
TEST(AnswerLedger, ClientStatesCountWhereTheServiceSentThemAndAreAwaitedUntilTheyCome) {
    using Outcome = AnswerLedger::Outcome;
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    // Hides the function of the same name above within this test and does the same conversion from
    // the local t0.
    auto us = [&](std::chrono::milliseconds after) {
        return std::chrono::duration_cast<std::chrono::microseconds>((t0 + after).time_since_epoch()).count();
    };
    // Received at 1300 ms (wall 10'001'300 ms), sent at wall 10'000'500: 800 ms in transit.
    EXPECT_EQ(AnswerLedger::sentAt(us(1300ms), 10'001'300, 10'000'500), us(500ms));
    // A sender's clock a little ahead of the receiver's is no transit backwards.
    EXPECT_EQ(AnswerLedger::sentAt(us(1300ms), 10'001'300, 10'001'301), us(1300ms));

    AnswerLedger ledger;
    EXPECT_FALSE(ledger.open(t0, "first"));
    // An answer that has just opened owes nothing until the service is known to have sent
    // something or the answer has played out.
    EXPECT_FALSE(ledger.owesSpeakFinish());
    // noteSent() records what the service says it sent, addClientState() what the backend
    // received. The gap between the two is what the ledger waits for.
    ledger.noteSent("speaking");
    ledger.noteSent("speak_finish");
    ledger.setOutcome(Outcome::COMPLETED);
    // The service has sent both; none has come yet.
    EXPECT_TRUE(ledger.owesSpeakFinish());
    ledger.addClientState(us(200ms), "speaking");
    // One of the two states has come; the debt stands until the other has too.
    EXPECT_TRUE(ledger.owesSpeakFinish());
    ledger.addClientState(us(900ms), "speak_finish");
    EXPECT_FALSE(ledger.owesSpeakFinish());

    // The second answer's states were read after the third was sent, but sent before it.
    EXPECT_FALSE(ledger.open(t0 + 1s, "second"));
    ledger.noteSent("speaking");
    ledger.noteSent("speak_finish");
    ledger.setOutcome(Outcome::COMPLETED);
    EXPECT_TRUE(ledger.owesSpeakFinish());
    EXPECT_FALSE(ledger.open(t0 + 2s, "third")) << "the second answer was judged without its late states";
    // Sorted by time, 1200 and 1700 ms lie between the second answer's opening at 1 s and the
    // third's at 2 s, although the third is already open. The two after them, 2100 and 2600 ms,
    // are the third's own.
    ledger.addClientState(us(1200ms), "speaking");
    ledger.addClientState(us(1700ms), "speak_finish");
    ledger.addClientState(us(2100ms), "speaking");
    ledger.addClientState(us(2600ms), "speak_finish");
    ledger.setOutcome(Outcome::COMPLETED);
    // Had all four states gone to the third answer, it would have reported speaking and
    // speak_finish twice, which the ledger treats as a breach.
    EXPECT_FALSE(ledger.close()) << "the second answer's states were counted in the third's window";

    // A link that failed may have taken the states with it: not awaited for ever.
    EXPECT_FALSE(ledger.open(t0 + 3s, "fourth"));
    // This state is sent and never arrives. The link fault noted next has to cancel the debt, or a
    // wait on it would run until its time limit.
    ledger.noteSent("speaking");
    ledger.noteLinkFault();
    EXPECT_FALSE(ledger.owesSpeakFinish());
}

TEST(LineFollower, ReturnsEachCompleteLineOnce) {
    // The process id keeps test processes running at the same time off each other's file. A file
    // left by an earlier process with the same id is removed, because the follower must first meet
    // a path that does not exist.
    const auto path = std::filesystem::temp_directory_path() / ("soak_lines_" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    LineFollower follower(path);
    EXPECT_TRUE(follower.readNewLines().empty()) << "no file yet";
    std::ofstream out(path);
    // Flushed because the follower reads the file on its own and would not see bytes still in the
    // stream's buffer. The text stops in the middle of a line: "tw" has no line end yet and must
    // be held back.
    out << "one\ntw" << std::flush;
    EXPECT_EQ(follower.readNewLines(), std::vector<std::string>{"one"});
    // The "o" completes the line begun by the earlier write, which must come out as one "two" and
    // not as two pieces.
    out << "o\nthree\n" << std::flush;
    EXPECT_EQ(follower.readNewLines(), (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(follower.readNewLines().empty());
    std::filesystem::remove(path);
}
