// The dialog controller with its real modules on the virtual sound card, against the local cloud
// backend and the stand-in robot SDK: state entry actions, the wake-up turn, interruption, cloud
// messages, control commands, the end of an answer, single-turn mode and farewell.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "downlink_messages.h"
#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using common::DialogState;
using common::EventType;

int64_t millisecondsBetween(const common::StateTransition& earlier, const common::StateTransition& later) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(later.timestamp - earlier.timestamp).count();
}

class DialogControllerTest : public DialogControllerFixture {};

TEST_F(DialogControllerTest, WakeupQueuesFirstResponseStartsPendingSessionAndListensTenMillisecondsLater) {
    const std::vector<std::string> responses = {dir_ + "/hello1.wav", dir_ + "/hello2.wav", dir_ + "/hello3.wav"};
    for (size_t i = 0; i < responses.size(); ++i) {
        makePrompt(responses[i], "hello " + std::to_string(i + 1));
        config_.set("dialog.wakeup_responses." + std::to_string(i), responses[i]);
    }
    startController();
    LogWatch log;

    wakeToListening();

    const auto all = history();
    const auto* awakened = findTransition(all, DialogState::IDLE, DialogState::AWAKENED);
    const auto* listening = findTransition(all, DialogState::AWAKENED, DialogState::LISTENING);
    ASSERT_NE(awakened, nullptr);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(awakened->reason, "wakeup");
    EXPECT_EQ(listening->reason, "ready_to_listen");
    EXPECT_GE(millisecondsBetween(*awakened, *listening), 10);
    EXPECT_LT(millisecondsBetween(*awakened, *listening), 1000);

    EXPECT_TRUE(peer_->sessions().isSessionActive());
    EXPECT_EQ(peer_->sessions().getCurrentSessionId(), "pending");

    // The wake-up response is played outside an answer: its completion is reported and ignored.
    ASSERT_TRUE(log.waitFor("[Queue Idle] Not in PLAYING_TTS state, ignoring completion", 5s));
    ASSERT_TRUE(waitUntil([&] { return !peer_->playback().isPlaying(); }, 5s));
    EXPECT_EQ(log.count("[TTS Sync] Audio task completed: task_id="), 1u) << "only the first response plays";

    // Upload runs from the wake-up on: Opus packets of one 60 ms capture packet each.
    EXPECT_TRUE(backend_->waitForFrame([](const sim::ReceivedFrame& frame) { return frame.binary && frame.opus_samples == 960; },
                                       10s));
    ASSERT_TRUE(waitUntil([&] { return !lightStyles().empty() && lightStyles().back() == 7; }, 5s));
    EXPECT_TRUE(log.contains("[State] Audio capture running: YES"));
}

TEST_F(DialogControllerTest, WakeupTurnsTowardsTheSpeakerByHalfTheBearing) {
    config_.set("wakeword.ombrix.angle_offset", "140");
    startController();

    struct Row {
        double angle;
        std::string turn_line;    // empty: no turn
        std::string motion_line;  // what the motion controller executes
    };
    const std::vector<Row> rows = {
        {230.0, "[Robot] Turning left: 45 degrees", "yaw=30.000000 duration=1500ms"},
        {50.0, "[Robot] Turning right: 45 degrees", "yaw=-30.000000 duration=1500ms"},
        {140.0, "", ""},
        {141.0, "", ""},
        {139.0, "", ""},
        {320.0, "[Robot] Turning right: 90 degrees", "yaw=-30.000000 duration=3000ms"},
        {230.9, "[Robot] Turning left: 45 degrees", "yaw=30.000000 duration=1500ms"},
    };
    LogWatch all_turns;
    for (const auto& row : rows) {
        SCOPED_TRACE("angle " + std::to_string(row.angle));
        LogWatch log;
        wakeUp(row.angle, 2);
        // The turn is decided before the state is looked at.
        ASSERT_TRUE(log.waitFor("[State] Current state: ", 5s));
        EXPECT_TRUE(log.contains("[Robot] Processing wakeup with angle: " + std::to_string(row.angle) + ", beam: 2"));
        if (row.turn_line.empty()) {
            EXPECT_FALSE(log.contains("[Robot] Turning"));
        } else {
            EXPECT_TRUE(log.contains(row.turn_line));
        }
        ASSERT_TRUE(waitForState(DialogState::LISTENING));
    }
    EXPECT_TRUE(all_turns.contains("[Robot] Processing wakeup with angle: 230.900000"));

    // The motion controller runs the turns one after another.
    ASSERT_TRUE(waitUntil([&] { return all_turns.count("[Robot] Executing motion: ") == 4; }, 20s));
    EXPECT_EQ(all_turns.count("x=0.000000 y=0.000000 yaw=30.000000 duration=1500ms"), 2u);
    EXPECT_EQ(all_turns.count("x=0.000000 y=0.000000 yaw=-30.000000 duration=1500ms"), 1u);
    EXPECT_EQ(all_turns.count("x=0.000000 y=0.000000 yaw=-30.000000 duration=3000ms"), 1u);
}

TEST_F(DialogControllerTest, AnswerPlaysAndEndsWithSpeakFinishAfterTheQueueStaysIdle) {
    startController();
    wakeToListening();
    LogWatch log;

    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_hello"), "", 2048, "Hello, I am your robot."));
    ASSERT_TRUE(waitForState(DialogState::PLAYING_TTS));
    ASSERT_TRUE(waitForClientState("speaking", 5s));
    // Upload stops with the answer; the speaking light is on.
    ASSERT_TRUE(waitUntil([&] { return !lightStyles().empty() && lightStyles().back() == 5; }, 5s));

    ASSERT_TRUE(waitForClientState("speak_finish", 20s));
    ASSERT_TRUE(waitForState(DialogState::LISTENING));
    EXPECT_TRUE(hasTransition(DialogState::LISTENING, DialogState::PLAYING_TTS, "tts_start"));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::LISTENING, "tts_stream_complete"));
    EXPECT_EQ(clientStatesReceived("speaking"), 1u);
    EXPECT_EQ(clientStatesReceived("speak_finish"), 1u);
    EXPECT_TRUE(peer_->sessions().isSessionActive()) << "a multi-turn session stays open";

    // Every frame became a playback task; the timer ran its 500 ms after the last one played.
    EXPECT_GE(log.count("[TTS Audio] ✅ Audio queued successfully, task_id="), 2u);
    const std::string text = log.text();
    const std::string expired = "[Queue Idle Timer] ⏰ Timer expired after ";
    const size_t at = text.find(expired);
    ASSERT_NE(at, std::string::npos);
    const int waited_ms = std::stoi(text.substr(at + expired.size()));
    EXPECT_GE(waited_ms, 500);
    EXPECT_LT(waited_ms, 5000);
    EXPECT_FALSE(log.contains("[Queue Idle Timer] ⏳ Timer progress"));
    EXPECT_TRUE(log.inOrder("[Queue Idle Timer] ✅ Confirmed: Queue idle for 500ms, triggering completion",
                            "[ClientState] Sent 'speak_finish' to backend"));
}

TEST_F(DialogControllerTest, WakeupDuringAnswerStopsPlaybackEndsSessionAndListensAnew) {
    startController();
    wakeToListening();
    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_long"), "", 2048));
    ASSERT_TRUE(waitForClientState("speaking", 5s));
    ASSERT_TRUE(waitUntil([&] { return peer_->playback().isPlaying(); }, 5s));
    LogWatch log;

    wakeUp();

    ASSERT_TRUE(session_ends_->waitFor("interrupted", 5s));
    ASSERT_TRUE(waitForState(DialogState::LISTENING));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::INTERRUPTED, "wakeup_interrupt"));
    EXPECT_TRUE(hasTransition(DialogState::INTERRUPTED, DialogState::AWAKENED, "restart_after_interrupt"));
    EXPECT_FALSE(peer_->playback().isPlaying()) << "the answer is cut off and its queue emptied";
    EXPECT_TRUE(peer_->sessions().isSessionActive());
    EXPECT_EQ(peer_->sessions().getCurrentSessionId(), "pending");
    // The 50 ms second chance finds the dialog moved on.
    EXPECT_TRUE(log.waitFor("[State] Skipping delayed INTERRUPTED->AWAKENED transition, current state is", 2s));
    // An interrupted answer owes no "speak_finish".
    EXPECT_FALSE(backend_->waitForFrame(
        [](const sim::ReceivedFrame& frame) { return frame.text.find("speak_finish") != std::string::npos; }, 1500ms));
}

TEST_F(DialogControllerTest, InterruptRequestDuringAnAnswerRestartsTheDialog) {
    startController();
    wakeToListening();
    ASSERT_TRUE(backend_->sendText(sim::ttsMessage("start", "", "answer-1")));
    ASSERT_TRUE(waitForState(DialogState::PLAYING_TTS));

    publish(EventType::INTERRUPT_REQUESTED);

    ASSERT_TRUE(session_ends_->waitFor("interrupted", 5s));
    ASSERT_TRUE(waitForState(DialogState::LISTENING));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::INTERRUPTED, "user_interrupt"));
    EXPECT_TRUE(hasTransition(DialogState::INTERRUPTED, DialogState::AWAKENED, "restart_after_interrupt"));
    EXPECT_EQ(peer_->sessions().getCurrentSessionId(), "pending") << "a new session has started";
}

TEST_F(DialogControllerTest, CloudMessagesWhileListening) {
    startController();
    wakeToListening();

    {
        // Recognition texts are printed; ordinary speech is no command and changes nothing.
        // Messages are handled in order on one thread, so the warning of the second one means
        // that the first has been printed.
        LogWatch log;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(backend_->sendText(sim::sttMessage("turn on")));
        ASSERT_TRUE(backend_->sendText(sim::asrMessage("what a nice day")));
        const bool handled = log.waitFor("[Control] No valid commands parsed from: what a nice day", 5s);
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handled);
        EXPECT_NE(output.find("STT (realtime): turn on\n"), std::string::npos) << output;
        EXPECT_NE(output.find("ASR (final): what a nice day\n"), std::string::npos) << output;
        EXPECT_EQ(state(), DialogState::LISTENING);
    }

    struct Row {
        std::string name;
        std::string frame;  // text frame; empty: a binary audio frame of 4 bytes
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"audio before the answer opens", "", "[TTS Prototype1] ❌ REJECTED audio data in LISTENING state (size: 4 bytes)"},
        {"state word other than start", sim::ttsMessage("sentence_end", "a sentence longer than twenty bytes"),
         "[TTS Prototype1] ❌ REJECTED 'sentence_end' in LISTENING state | Expected: 'start' only | text: "
         "a sentence longer th..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogWatch log;
        if (row.frame.empty()) {
            ASSERT_TRUE(backend_->sendBinary({1, 2, 3, 4}));
        } else {
            ASSERT_TRUE(backend_->sendText(row.frame));
        }
        EXPECT_TRUE(log.waitFor(row.expected, 5s)) << log.text();
        EXPECT_EQ(state(), DialogState::LISTENING);
    }

    // An interrupt request outside an answer (the controller publishes one for a backend
    // interrupt) is refused on the bus worker, which lives on.
    LogWatch log;
    publish(EventType::INTERRUPT_REQUESTED);
    EXPECT_TRUE(log.waitFor(
        "[State] Transition refused, state unchanged: Invalid state transition from LISTENING to INTERRUPTED", 5s));
    EXPECT_EQ(state(), DialogState::LISTENING);
    wakeUp();
    EXPECT_TRUE(waitUntil([&] { return hasTransition(DialogState::LISTENING, DialogState::IDLE, "wakeup_restart"); }, 5s));
    EXPECT_TRUE(waitForState(DialogState::LISTENING));
}

TEST_F(DialogControllerTest, StartOutsideADialogIsRefusedAndTheAnswerDropped) {
    startController();
    LogWatch log;

    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_hello"), "", 2048));

    EXPECT_TRUE(log.waitFor("[TTS Prototype1] ✅ ACCEPTED 'start' in IDLE → Transitioning to PLAYING_TTS", 5s));
    EXPECT_TRUE(log.waitFor("Invalid state transition from IDLE to PLAYING_TTS", 5s));
    EXPECT_TRUE(log.waitFor("[TTS Prototype1] ❌ REJECTED audio data in IDLE state", 5s));
    EXPECT_EQ(state(), DialogState::IDLE);
    EXPECT_EQ(clientStatesReceived("speaking"), 0u);
}

TEST_F(DialogControllerTest, ControlTextRunsCommandsAndListensAgainAfterAHundredMilliseconds) {
    startController();
    wakeToListening();
    LogWatch log;

    ASSERT_TRUE(backend_->sendText(sim::controlMessage("forward,2;lie_down", "backend-session-1")));

    ASSERT_TRUE(waitUntil(
        [&] { return hasTransition(DialogState::EXECUTING_CONTROL, DialogState::LISTENING, "control_completed"); }, 5s));
    const auto all = history();
    const auto* executing = findTransition(all, DialogState::LISTENING, DialogState::EXECUTING_CONTROL);
    const auto* listening = findTransition(all, DialogState::EXECUTING_CONTROL, DialogState::LISTENING);
    ASSERT_NE(executing, nullptr);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(executing->reason, "control_command");
    EXPECT_GE(millisecondsBetween(*executing, *listening), 100);
    // Long before the two-second walk is over: the handler does not wait for the robot.
    EXPECT_LT(millisecondsBetween(*executing, *listening), 1500);
    EXPECT_EQ(peer_->sessions().getCurrentSessionId(), "backend-session-1") << "the backend's id replaces pending";

    sim::RobotJournal journal(journal_path_);
    ASSERT_TRUE(waitUntil([&] { return journal.count("Sport::lieDownOrStandUp") == 1; }, 10s));
    const auto moves = journal.calls("Sport::move");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.front()["args"]["x"].get<double>(), 1.0);
    EXPECT_FALSE(journal.calls("Sport::lieDownOrStandUp").front()["args"]["stand_up"].get<bool>());

    // A command of another backend session is not executed.
    LogWatch stale;
    ASSERT_TRUE(backend_->sendText(sim::controlMessage("wave", "old-session")));
    ASSERT_TRUE(stale.waitFor(
        "[Control] Ignoring command from old WebSocket connection: old-session (current: backend-session-1)", 5s));
    EXPECT_EQ(state(), DialogState::LISTENING);
    EXPECT_FALSE(stale.contains("[Control] Executing action"));
}

TEST_F(DialogControllerTest, SingleTurnAnswerOpensFromWaitingAndEndsTheDialog) {
    config_.set("dialog.mode", "single_turn");
    startController();
    EXPECT_EQ(controller_->getDialogMode(), network::DialogMode::SINGLE_TURN);
    wakeToListening();

    ASSERT_TRUE(backend_->sendText(sim::asrMessage("tell me something", "single-1")));
    ASSERT_TRUE(waitForState(DialogState::WAITING_TTS));
    EXPECT_TRUE(hasTransition(DialogState::LISTENING, DialogState::WAITING_TTS, "asr_complete"));
    EXPECT_EQ(peer_->sessions().getCurrentSessionId(), "single-1");

    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_hello"), "single-1", 2048));
    ASSERT_TRUE(waitForState(DialogState::PLAYING_TTS));
    EXPECT_TRUE(hasTransition(DialogState::WAITING_TTS, DialogState::PLAYING_TTS, "tts_start"));
    ASSERT_TRUE(waitForClientState("speak_finish", 20s));

    ASSERT_TRUE(waitForState(DialogState::IDLE));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::IDLE, "tts_stream_complete"));
    EXPECT_TRUE(session_ends_->waitFor("single_turn_complete", 2s));
    EXPECT_FALSE(peer_->sessions().isSessionActive());
    EXPECT_TRUE(waitUntil([&] { return !lightStyles().empty() && lightStyles().back() == 4; }, 5s));
}

TEST_F(DialogControllerTest, FarewellAnswerEndsTheDialogOnceItHasPlayed) {
    startController();
    wakeToListening();

    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_bye"), "", 2048, "Goodbye, see you soon."));
    ASSERT_TRUE(waitForState(DialogState::PLAYING_TTS));
    ASSERT_TRUE(waitForClientState("speak_finish", 20s));

    ASSERT_TRUE(waitForState(DialogState::IDLE));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::IDLE, "farewell"));
    EXPECT_FALSE(hasTransition(DialogState::PLAYING_TTS, DialogState::LISTENING, "tts_stream_complete"));
    EXPECT_TRUE(session_ends_->waitFor("farewell", 2s));
    EXPECT_FALSE(peer_->sessions().isSessionActive());

    // The next answer of a new dialog is not taken for a farewell.
    wakeToListening();
    ASSERT_TRUE(backend_->sendMp3Answer(answerMp3("answer_hello"), "", 2048, "Hello again."));
    ASSERT_TRUE(waitUntil([&] { return clientStatesReceived("speak_finish") == 2; }, 20s));
    ASSERT_TRUE(waitForState(DialogState::LISTENING));
    EXPECT_TRUE(hasTransition(DialogState::PLAYING_TTS, DialogState::LISTENING, "tts_stream_complete"));
}

TEST_F(DialogControllerTest, SilenceTimeoutPlaysBothPromptsEndsSessionAndGoesIdle) {
    const std::string silence_prompt = dir_ + "/silence.wav";
    const std::string bye_prompt = dir_ + "/bye.wav";
    makePrompt(silence_prompt, "are you there");
    makePrompt(bye_prompt, "bye");
    config_.set("dialog.silence_timeout_sec", "1");
    config_.set("dialog.silence_timeout_prompt", silence_prompt);
    config_.set("dialog.bye_prompt", bye_prompt);
    startController();
    LogWatch log;

    wakeToListening();

    ASSERT_TRUE(waitForState(DialogState::IDLE, 10s));
    EXPECT_TRUE(hasTransition(DialogState::LISTENING, DialogState::IDLE, "silence_timeout"));
    EXPECT_TRUE(session_ends_->waitFor("silence_timeout", 2s));
    EXPECT_TRUE(log.inOrder("[Timeout] Playing silence timeout prompt: " + silence_prompt,
                            "[Timeout] Playing bye prompt: " + bye_prompt));
    EXPECT_TRUE(waitUntil([&] { return !lightStyles().empty() && lightStyles().back() == 4; }, 5s));

    // A silence timeout outside a dialog is only a warning.
    LogWatch idle;
    publish(EventType::SILENCE_TIMEOUT);
    EXPECT_TRUE(idle.waitFor("[Event] Ignoring silence timeout in state: IDLE (not in dialog)", 5s));
    EXPECT_FALSE(idle.contains("[Timeout] Playing"));
}

TEST_F(DialogControllerTest, RefusedDelayedTransitionIsLoggedAndTheDialogGoesOn) {
    startController();
    // The 100 ms return to LISTENING after a command meets a dialog that the silence timeout has
    // ended meanwhile. Timing decides whether the silence comes first; a few tries make it likely.
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        wakeToListening();
        LogWatch log;
        ASSERT_TRUE(backend_->sendText(sim::controlMessage("stop")));
        ASSERT_TRUE(waitForState(DialogState::EXECUTING_CONTROL, 5s));
        publish(EventType::SILENCE_TIMEOUT);
        ASSERT_TRUE(waitUntil([&] { return log.contains("[State] Entered IDLE state"); }, 5s));
        refused = log.waitFor("[State] Transition refused, state unchanged: Invalid state transition from IDLE to LISTENING",
                              2s);
        ASSERT_TRUE(waitUntil([&] { return state() == DialogState::IDLE || state() == DialogState::LISTENING; }, 2s));
        if (state() == DialogState::LISTENING) {
            publish(EventType::SILENCE_TIMEOUT);
            ASSERT_TRUE(waitForState(DialogState::IDLE));
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(state(), DialogState::IDLE);
    // Nothing ended: the next wake-up opens a dialog.
    wakeToListening();
}

TEST_F(DialogControllerTest, StopDetachesEveryInputAndIsIdempotent) {
    startController();
    wakeToListening();
    LogWatch log;

    controller_->stop();
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_TRUE(log.contains("[Stop] DialogController stopped gracefully"));
    controller_->stop();
    EXPECT_EQ(log.count("Stopping DialogController..."), 1u);

    // No event reaches the stopped controller.
    LogWatch after;
    wakeUp();
    publish(EventType::SILENCE_TIMEOUT);
    ASSERT_TRUE(waitForBusDelivered());
    EXPECT_FALSE(after.contains("[Event]"));
    EXPECT_EQ(state(), DialogState::LISTENING) << "stop leaves the dialog state as it is";
}

}  // namespace
}  // namespace parlen::test
