/*
 * Drives the dialog state machine through its public calls and compares the returned flag, the
 * current state, the history and what observers were told. A request ends in one of three ways:
 * refused with false, accepted with true but silent because the state is already the target, or
 * applied with true. Of these, an applied change alone reaches observers and history; a forced
 * reset reaches both even from IDLE. Observers run before the call returns, so the tests read
 * captured locals straight away, without waiting.
 */
#include "common/state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

using namespace parlen::common;
using S = DialogState;

TEST(DialogStateMachine, RefusedTransitionIsFalseAndChangesNothing) {
    DialogStateMachine machine;
    int notified = 0;
    machine.registerCallback([&](S, S, const std::string&) { ++notified; });
    EXPECT_FALSE(machine.transition(S::LISTENING, "skip"));
    EXPECT_EQ(DialogStateMachine::refusalText(S::IDLE, S::LISTENING), "Invalid state transition from IDLE to LISTENING");
    EXPECT_EQ(machine.getCurrentState(), S::IDLE);
    EXPECT_TRUE(machine.getTransitionHistory().empty());
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(machine.transition(S::AWAKENED, "wakeup"));
    EXPECT_EQ(notified, 1);
}

TEST(DialogStateMachine, TableMatchesTheAllowedPairs) {
    const std::map<S, std::set<S>> allowed = {
        {S::IDLE, {S::AWAKENED, S::IDLE}},
        {S::AWAKENED, {S::LISTENING, S::IDLE}},
        {S::LISTENING, {S::WAITING_TTS, S::PLAYING_TTS, S::EXECUTING_CONTROL, S::IDLE}},
        {S::WAITING_TTS, {S::PLAYING_TTS, S::INTERRUPTED, S::IDLE}},
        {S::PLAYING_TTS, {S::INTERRUPTED, S::LISTENING, S::IDLE}},
        {S::EXECUTING_CONTROL, {S::LISTENING, S::IDLE}},
        {S::INTERRUPTED, {S::AWAKENED, S::IDLE}},
    };
    for (const auto& [from, targets] : allowed) {
        // Casting the counter relies on the enumerators running from 0 without gaps and
        // INTERRUPTED being the last; a state added after it would not be tried as a target.
        for (int to = 0; to <= static_cast<int>(S::INTERRUPTED); ++to) {
            DialogStateMachine machine(from);
            EXPECT_EQ(machine.canTransitionTo(static_cast<S>(to)), targets.count(static_cast<S>(to)) > 0)
                << DialogStateMachine::stateToString(from) << " -> " << to;
        }
    }
}

TEST(DialogStateMachine, SameStateIsSilentEvenWhenTheTableRefusesIt) {
    DialogStateMachine machine(S::LISTENING);
    int notified = 0;
    machine.registerCallback([&](S, S, const std::string&) { ++notified; });
    // LISTENING is missing from its own row of the table, so the same-state shortcut in transition
    // has to come before the table lookup for the next call to succeed.
    EXPECT_FALSE(machine.canTransitionTo(S::LISTENING));
    EXPECT_TRUE(machine.transition(S::LISTENING, "again"));
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(machine.getTransitionHistory().empty());
}

TEST(DialogStateMachine, ObserversSeeEveryChangeAndHistoryIsBounded) {
    DialogStateMachine machine;
    std::vector<std::tuple<S, S, std::string>> seen;
    const auto id = machine.registerCallback([&](S from, S to, const std::string& reason) {
        seen.emplace_back(from, to, reason);
        EXPECT_EQ(machine.getCurrentState(), to);  // lock-free read is allowed inside an observer
    });
    // Even turns ask for AWAKENED and odd ones for IDLE, so each of the 101 requests is a
    // permitted, real change, one more than the history holds.
    for (int i = 0; i < 101; ++i) {
        machine.transition(i % 2 == 0 ? S::AWAKENED : S::IDLE, "turn " + std::to_string(i));
    }
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.front(), std::make_tuple(S::IDLE, S::AWAKENED, std::string("turn 0")));

    const auto history = machine.getTransitionHistory();
    ASSERT_EQ(history.size(), 100u);
    // History is newest first: turn 100 leads, turn 0 has been pushed out, and turn 1 is the
    // oldest left.
    EXPECT_EQ(history.front().reason, "turn 100");
    EXPECT_EQ(history.back().reason, "turn 1");
    EXPECT_EQ(machine.getTransitionHistory(1).size(), 1u);
    EXPECT_EQ(machine.getTransitionHistory(1).front().reason, "turn 100");
    EXPECT_EQ(machine.getTransitionHistory(500).size(), 100u);

    machine.unregisterCallback(id);
    // Turn 100 left the machine AWAKENED, so this is a real change that a registered observer
    // would have seen; a same-state request would prove nothing.
    machine.transition(S::IDLE, "unobserved");
    EXPECT_EQ(seen.size(), 101u);
}

TEST(DialogStateMachine, ForceResetFromIdleStillRecordsAndNotifies) {
    DialogStateMachine machine;
    std::string reason_seen;
    machine.registerCallback([&](S from, S to, const std::string& reason) {
        EXPECT_EQ(from, S::IDLE);
        EXPECT_EQ(to, S::IDLE);
        reason_seen = reason;
    });
    machine.forceReset();
    EXPECT_EQ(reason_seen, "Force reset");
    ASSERT_EQ(machine.getTransitionHistory().size(), 1u);
    EXPECT_EQ(machine.getTransitionHistory().front().reason, "Force reset");
}

TEST(DialogStateMachine, InterruptibleOnlyWhilePlaying) {
    for (int state = 0; state <= static_cast<int>(S::INTERRUPTED); ++state) {
        DialogStateMachine machine(static_cast<S>(state));
        EXPECT_EQ(machine.canBeInterrupted(), state == static_cast<int>(S::PLAYING_TTS)) << state;
        EXPECT_EQ(machine.isInDialogMode(), state != 0);
    }
    EXPECT_EQ(DialogStateMachine::stateToString(static_cast<S>(7)), "UNKNOWN");
    EXPECT_EQ(DialogStateMachine::stateToString(S::EXECUTING_CONTROL), "EXECUTING_CONTROL");
}

TEST(DialogStateMachine, ConcurrentRequestsApplyOneAtATime) {
    DialogStateMachine machine;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    machine.registerCallback([&](S, S, const std::string&) {
        // The counter exceeds 1 only if two threads are in the observer together; the yield below
        // widens the window for that.
        if (++inside > 1) overlapped = true;
        std::this_thread::yield();
        --inside;
    });
    auto worker = [&](S target) {
        for (int i = 0; i < 200; ++i) {
            // The result is ignored because scheduling decides whether a request changes the state
            // or repeats it; neither kind is refused between IDLE and AWAKENED.
            machine.transition(target, "race");
        }
    };
    std::thread a(worker, S::AWAKENED), b(worker, S::IDLE);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
}
