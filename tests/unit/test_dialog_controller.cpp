// The dialog controller on fakes of its modules, in virtual time: tables of (state, input) ->
// (next state, the change that led there, the commands the modules received), then the answer's
// end (idle time or end marker) and its guards, single-turn mode, farewell, silence, the upload
// path (with the audio from before it: after an answer and the pre-roll) and the lifecycle; last,
// the settings as read from the configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using common::DialogState;
using common::EventType;
using Calls = std::vector<std::string>;

const std::string SPEAKING = ControllerHarness::clientState("speaking");
const std::string SPEAK_FINISH = ControllerHarness::clientState("speak_finish");
const std::string SPEAK_FAILED = ControllerHarness::clientState("speak_failed");
// Entering LISTENING.
const Calls LISTENING_ENTRY = {"robot.setEmoji(7)", "playback.clearQueue"};

// One table line: a starting situation, one input, and what must be true afterwards. A null
// arrange means that the controller stays in IDLE.
struct Row {
    std::string name;
    std::function<void(ControllerHarness&)> arrange;  // from a started controller in IDLE
    std::function<void(ControllerHarness&)> act;
    DialogState state;
    std::string change;  // the newest accepted change afterwards
    Calls calls;         // what the modules received during act, in order
};

// Each row gets a harness of its own, so no timer, session or queue passes from one row to the
// next. The optional configure step runs before startController, so its settings are in place when
// the controller starts.
void runRows(const std::vector<Row>& rows, const std::function<void(ControllerHarness&)>& configure = {}) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerHarness harness;
        if (configure) {
            configure(harness);
        }
        harness.startController();
        if (row.arrange) {
            row.arrange(harness);
        }
        // Throws away what the arrangement caused, so the comparison below sees only the calls
        // made during act.
        harness.calls.take();
        row.act(harness);
        EXPECT_EQ(harness.state(), row.state);
        EXPECT_EQ(harness.lastChange(), row.change);
        // The whole list is compared, so an extra call, a missing call or a changed order fails
        // the row.
        EXPECT_EQ(harness.calls.take(), row.calls);
    }
}

// Named here so that tables can pass them as plain values, either as the arrangement or as the
// input under test.
auto wake = [](ControllerHarness& h) { h.wakeUp(); };
auto toListening = [](ControllerHarness& h) { h.toListening(); };
auto toPlaying = [](ControllerHarness& h) { h.toPlaying(); };

TEST(DialogControllerTable, WakeupInEveryState) {
    const std::vector<Row> rows = {
        {"IDLE: woken, the first response only, a pending session", nullptr, wake, DialogState::AWAKENED,
         "IDLE -> AWAKENED (wakeup)", {"playback.playFile(/prompts/hello1.wav, HIGH)", "session.start(pending)"}},
        {"AWAKENED: restart through IDLE", wake, wake, DialogState::AWAKENED, "IDLE -> AWAKENED (wakeup)",
         {"robot.setEmoji(4)", "playback.playFile(/prompts/hello1.wav, HIGH)", "session.end(new_session)",
          "session.start(pending)"}},
        {"LISTENING: restart, the silence monitor stopped on the way", toListening, wake, DialogState::AWAKENED,
         "IDLE -> AWAKENED (wakeup)",
         {"robot.setEmoji(4)", "playback.playFile(/prompts/hello1.wav, HIGH)",
          "session.end(new_session)", "session.start(pending)"}},
        {"EXECUTING_CONTROL: restart",
         [](ControllerHarness& h) {
             h.toListening();
             h.receiveControl("wave");
         },
         wake, DialogState::AWAKENED, "IDLE -> AWAKENED (wakeup)",
         {"robot.setEmoji(4)", "playback.playFile(/prompts/hello1.wav, HIGH)",
          "session.end(new_session)", "session.start(pending)"}},
        {"PLAYING_TTS: the answer is cut off, the session ends",
         [](ControllerHarness& h) {
             h.toListening();
             h.finishPlaying();  // the wake-up response
             h.receiveTts("start");
             h.receiveAudio({1, 2, 3});
         },
         wake, DialogState::INTERRUPTED, "PLAYING_TTS -> INTERRUPTED (wakeup_interrupt)",
         {"playback.stop", "playback.clearQueue", "session.end(interrupted)"}},
        {"WAITING_TTS: interrupted as well",
         [](ControllerHarness& h) {
             h.toWaiting();
             h.finishPlaying();  // the wake-up response
         },
         wake,
         DialogState::INTERRUPTED, "WAITING_TTS -> INTERRUPTED (wakeup_interrupt)",
         {"playback.clearQueue", "session.end(interrupted)"}},
        {"INTERRUPTED: straight to AWAKENED",
         [](ControllerHarness& h) {
             h.toPlaying();
             h.receiveInterrupt();
         },
         wake, DialogState::AWAKENED, "INTERRUPTED -> AWAKENED (wakeup_during_interrupt)",
         {"playback.playFile(/prompts/hello1.wav, HIGH)", "session.start(pending)"}},
    };
    runRows(rows, [](ControllerHarness& h) {
        h.settings.wakeup_responses = {"/prompts/hello1.wav", "/prompts/hello2.wav", "/prompts/hello3.wav"};
    });
}

TEST(DialogControllerTable, WakeupTurnsTowardsTheSpeakerByHalfTheBearingBeforeAnythingElse) {
    struct Turn {
        double angle;
        std::string motion;  // empty: no turn
    };
    // The configured offset is the robot's front.
    const std::vector<Turn> turns = {
        {230.0, "robot.executeMotion(x=0 y=0 yaw=30 1500ms)"},  {50.0, "robot.executeMotion(x=0 y=0 yaw=-30 1500ms)"},
        {140.0, ""},
        {141.0, ""},
        {139.0, ""},
        {320.0, "robot.executeMotion(x=0 y=0 yaw=-30 3000ms)"},  // straight behind
        {230.9, "robot.executeMotion(x=0 y=0 yaw=30 1500ms)"},  // truncated to 230
        {1.0e9, ""},                                             // beyond any angle
        {std::nan(""), ""},
    };
    for (const auto& turn : turns) {
        SCOPED_TRACE("angle " + std::to_string(turn.angle));
        ControllerHarness h;
        h.settings.mic_angle_offset = 140;
        h.startController();
        h.wakeUp(turn.angle, 2);
        Calls expected;
        if (!turn.motion.empty()) {
            expected.push_back(turn.motion);
        }
        expected.push_back("session.start(pending)");
        EXPECT_EQ(h.calls.take(), expected);
        EXPECT_EQ(h.state(), DialogState::AWAKENED);
    }
}

TEST(DialogControllerTable, CloudMessagesWhileListening) {
    auto message = [](common::MessageType type, const std::string& text, const std::string& session = "") {
        return [=](ControllerHarness& h) {
            common::NetworkMessage m;
            m.type = type;
            m.text = text;
            m.session_id = session;
            h.receive(m);
        };
    };
    const std::string listening = "AWAKENED -> LISTENING (ready_to_listen)";
    const std::vector<Row> rows = {
        {"interim recognition: printed only", toListening, message(common::MessageType::STT, "turn on"),
         DialogState::LISTENING, listening, {}},
        {"final recognition of ordinary speech: no command", toListening,
         message(common::MessageType::CONTROL, "what a nice day"), DialogState::LISTENING, listening, {}},
        {"audio before the answer opens: dropped", toListening, [](ControllerHarness& h) { h.receiveAudio({1, 2, 3, 4}); },
         DialogState::LISTENING, listening, {}},
        {"a state word other than start: dropped", toListening,
         [](ControllerHarness& h) { h.receiveTts("sentence_end", "a sentence longer than twenty bytes"); },
         DialogState::LISTENING, listening, {}},
        {"the answer opens: speaking light, no silence count, a decoder", toListening,
         [](ControllerHarness& h) { h.receiveTts("start"); }, DialogState::PLAYING_TTS,
         "LISTENING -> PLAYING_TTS (tts_start)", {"robot.setEmoji(5)", "decoder.open"}},
        {"commands run at once, in order", toListening, message(common::MessageType::CONTROL, "forward,2;lie_down"),
         DialogState::EXECUTING_CONTROL, "LISTENING -> EXECUTING_CONTROL (control_command)",
         {"robot.executeMotion(x=1 y=0 yaw=0 2000ms)", "robot.executeAction(趴下)"}},
        {"a failed navigation does not stop the commands after it",
         [](ControllerHarness& h) {
             h.toListening();
             h.robot->navigation_result = false;
         },
         message(common::MessageType::CONTROL, "navigate:kitchen;wave"), DialogState::EXECUTING_CONTROL,
         "LISTENING -> EXECUTING_CONTROL (control_command)",
         {"robot.navigateToLocation(kitchen)", "robot.executeAction(招呼)"}},
        {"final recognition in multi-turn mode: taken as a control text, here without commands", toListening,
         message(common::MessageType::ASR, "what a nice day"), DialogState::LISTENING, listening, {}},
        {"final recognition in multi-turn mode: a command in it runs", toListening,
         message(common::MessageType::ASR, "wave"), DialogState::EXECUTING_CONTROL,
         "LISTENING -> EXECUTING_CONTROL (control_command)", {"robot.executeAction(招呼)"}},
    };
    runRows(rows);
}

TEST(DialogControllerTable, MessagesOutsideTheirStateChangeNothing) {
    const std::vector<Row> rows = {
        {"start without a dialog", nullptr, [](ControllerHarness& h) { h.receiveTts("start"); }, DialogState::IDLE,
         "none", {}},
        {"audio without a dialog", nullptr, [](ControllerHarness& h) { h.receiveAudio({1, 2}); }, DialogState::IDLE,
         "none", {}},
        {"start while the wake-up is acknowledged", wake, [](ControllerHarness& h) { h.receiveTts("start"); },
         DialogState::AWAKENED, "IDLE -> AWAKENED (wakeup)", {}},
        {"start while commands run",
         [](ControllerHarness& h) {
             h.toListening();
             h.receiveControl("wave");
         },
         [](ControllerHarness& h) { h.receiveTts("start"); }, DialogState::EXECUTING_CONTROL,
         "LISTENING -> EXECUTING_CONTROL (control_command)", {}},
        {"commands during an answer are not run", toPlaying, [](ControllerHarness& h) { h.receiveControl("wave"); },
         DialogState::PLAYING_TTS, "LISTENING -> PLAYING_TTS (tts_start)", {}},
        {"end of recognition without a dialog", nullptr,
         [](ControllerHarness& h) { h.receiveAsr("what a nice day"); }, DialogState::IDLE, "none", {}},
        {"an interrupt outside an answer", toListening, [](ControllerHarness& h) { h.receiveInterrupt(); },
         DialogState::LISTENING, "AWAKENED -> LISTENING (ready_to_listen)", {}},
        {"no silence count without a dialog", nullptr, [](ControllerHarness& h) { h.advance(1min); },
         DialogState::IDLE, "none", {}},
        {"state words inside an answer", toPlaying, [](ControllerHarness& h) { h.receiveTts("sentence_end"); },
         DialogState::PLAYING_TTS, "LISTENING -> PLAYING_TTS (tts_start)", {}},
    };
    runRows(rows);

    // A refusal is a warning with the pair, nothing more.
    ControllerHarness h;
    h.startController();
    LogWatch log;
    h.receiveTts("start");
    EXPECT_TRUE(log.contains("[TTS Prototype1] ✅ ACCEPTED 'start' in IDLE → Transitioning to PLAYING_TTS"));
    EXPECT_TRUE(log.contains("[State] Transition refused, state unchanged: Invalid state transition from IDLE to PLAYING_TTS"));
}

// Commands outside LISTENING are not run, but a stop among them is, at once and alone; so is a
// stop from an old backend session. The state stays as it was. While earlier commands are handed
// over, a text runs whole, as in LISTENING (the robot stops at the "stop", in text order).
TEST(DialogControllerTable, AStopInAControlTextRunsInEveryState) {
    auto control = [](const std::string& session) {
        return [session](ControllerHarness& h) { h.receiveControl("wave;stop;forward,2", session); };
    };
    const Calls stop = {"robot.executeAction(停)"};
    const std::vector<Row> rows = {
        {"idle", nullptr, control(""), DialogState::IDLE, "none", stop},
        {"awakened", wake, control(""), DialogState::AWAKENED, "IDLE -> AWAKENED (wakeup)", stop},
        {"answer", toPlaying, control(""), DialogState::PLAYING_TTS, "LISTENING -> PLAYING_TTS (tts_start)", stop},
        {"commands being handed over",
         [](ControllerHarness& h) {
             h.toListening();
             h.receiveControl("forward,2");
         },
         control(""), DialogState::EXECUTING_CONTROL, "LISTENING -> EXECUTING_CONTROL (control_command)",
         {"robot.executeAction(招呼)", "robot.executeAction(停)", "robot.executeMotion(x=1 y=0 yaw=0 2000ms)"}},
        {"old session",
         [](ControllerHarness& h) {
             h.toListening();
             h.receiveControl("wave", "current");
             h.advance(std::chrono::milliseconds(100));
         },
         control("old"), DialogState::LISTENING, "EXECUTING_CONTROL -> LISTENING (control_completed)", stop},
        {"no stop, nothing runs", toPlaying, [](ControllerHarness& h) { h.receiveControl("wave;forward,2"); },
         DialogState::PLAYING_TTS, "LISTENING -> PLAYING_TTS (tts_start)", {}},
    };
    runRows(rows);

    ControllerHarness h;
    h.startController();
    LogWatch log;
    h.receiveControl("停");
    EXPECT_TRUE(log.contains("[Control] Stop in state IDLE: stopping the robot and emptying its queue"));
}

TEST(DialogController, ConsoleShowsRecognitionTexts) {
    ControllerHarness h;
    h.startController();
    h.toListening();
    // Everything printed until GetCapturedStdout is collected, so the capture starts only after
    // the setup.
    testing::internal::CaptureStdout();
    common::NetworkMessage interim;
    interim.type = common::MessageType::STT;
    interim.text = "turn on";
    h.receive(interim);
    h.receiveControl("what a nice day");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("STT (realtime): turn on\n"), std::string::npos) << output;
    // The final text is printed although it holds no command and nothing is executed.
    EXPECT_NE(output.find("ASR (final): what a nice day\n"), std::string::npos) << output;
}

TEST(DialogController, ListensTenMillisecondsAfterTheWakeup) {
    ControllerHarness h;
    h.settings.wakeup_responses = {"/prompts/hello.wav"};
    h.startController();
    h.wakeUp();
    h.advance(9ms);
    EXPECT_EQ(h.state(), DialogState::AWAKENED);
    h.calls.take();
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "AWAKENED -> LISTENING (ready_to_listen)");
    EXPECT_EQ(h.calls.take(), LISTENING_ENTRY);
    EXPECT_TRUE(h.peer->sessions().isSessionActive());
    EXPECT_EQ(h.peer->sessions().getCurrentSessionId(), "pending");

    // The wake-up response played out outside an answer: no timer, nothing else.
    h.wakeUp();
    h.advance(10ms);
    h.calls.take();
    EXPECT_TRUE(h.finishPlaying());
    h.advance(10s);
    EXPECT_EQ(h.state(), DialogState::LISTENING);
    EXPECT_EQ(h.calls.take(), Calls{});
}

TEST(DialogController, ControlTextListensAgainAHundredMillisecondsLaterAndKeepsToItsSession) {
    ControllerHarness h;
    h.settings.command_execution_prompt = "/prompts/ok.wav";
    h.startController();
    h.toListening();
    h.calls.take();

    h.receiveControl("forward,2", "backend-session-1");
    EXPECT_EQ(h.calls.take(), (Calls{"playback.playFile(/prompts/ok.wav, HIGH)", "robot.executeMotion(x=1 y=0 yaw=0 2000ms)"}));
    EXPECT_EQ(h.peer->sessions().getCurrentSessionId(), "backend-session-1") << "the backend's id replaces pending";
    h.advance(99ms);
    EXPECT_EQ(h.state(), DialogState::EXECUTING_CONTROL);
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "EXECUTING_CONTROL -> LISTENING (control_completed)");
    EXPECT_EQ(h.calls.take(), (Calls{"robot.setEmoji(7)", "playback.clearQueue"}));

    // A command of another backend session is not run; one without a session is.
    h.receiveControl("wave", "old-session");
    EXPECT_EQ(h.calls.take(), Calls{});
    EXPECT_EQ(h.state(), DialogState::LISTENING);
    h.receiveControl("wave");
    EXPECT_EQ(h.calls.take(), (Calls{"playback.playFile(/prompts/ok.wav, HIGH)", "robot.executeAction(招呼)"}));

    // The session id may also come in a message of its own.
    ControllerHarness other;
    other.startController();
    other.toListening();
    common::NetworkMessage start;
    start.type = common::MessageType::SESSION_START;
    start.session_id = "from-session-start";
    other.receive(start);
    EXPECT_EQ(other.peer->sessions().getCurrentSessionId(), "from-session-start");
}

TEST(DialogController, RefusedDelayedReturnAfterCommandsIsAWarningAndTheDialogGoesOn) {
    ControllerHarness h;
    h.settings.silence_timeout = 5s;
    h.startController();
    h.toListening();
    // The silence count runs on while commands run: it ends the dialog before they are done.
    h.advance(4950ms);
    h.receiveControl("stop");
    ASSERT_EQ(h.state(), DialogState::EXECUTING_CONTROL);
    h.advance(50ms);
    ASSERT_EQ(h.lastChange(), "EXECUTING_CONTROL -> IDLE (silence_timeout)");

    LogWatch log;
    h.advance(100ms);
    EXPECT_EQ(h.state(), DialogState::IDLE);
    EXPECT_TRUE(log.contains("[State] Transition refused, state unchanged: Invalid state transition from IDLE to LISTENING"));
    h.toListening();
}

TEST(DialogController, InterruptRestartsTheDialog) {
    ControllerHarness h;
    h.startController();
    h.toPlaying();
    h.receiveAudio({1, 2, 3});
    h.calls.take();

    h.receiveInterrupt();
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> INTERRUPTED (user_interrupt)");
    // Playback stops and the session ends once, in the entry.
    EXPECT_EQ(h.calls.take(), (Calls{"playback.stop", "playback.clearQueue", "session.end(interrupted)"}));
    h.advance(10ms);
    EXPECT_EQ(h.lastChange(), "INTERRUPTED -> AWAKENED (restart_after_interrupt)");
    EXPECT_EQ(h.calls.take(), Calls{"session.start(pending)"});
    h.advance(10ms);
    EXPECT_EQ(h.state(), DialogState::LISTENING);

    // A wake-up interrupt restarts it the same way.
    h.toPlaying();
    h.receiveAudio({1, 2, 3});
    h.wakeUp();
    h.advance(20ms);
    EXPECT_EQ(h.state(), DialogState::LISTENING);
    // An interrupted answer owes no "speak_finish".
    h.advance(10s);
    for (const auto& call : h.calls.all()) {
        EXPECT_NE(call, SPEAK_FINISH);
    }
}

TEST(DialogController, InterruptMessageFromTheBackendGoesThroughTheEventBus) {
    ControllerHarness h;
    h.startController();
    h.toPlaying();
    common::NetworkMessage interrupt;
    interrupt.type = common::MessageType::INTERRUPT;
    h.receive(interrupt);
    // The bus worker delivers it and posts it to the executor, which this thread runs.
    EXPECT_TRUE(waitUntil(
        [&] {
            h.runReady();
            return h.state() == DialogState::INTERRUPTED;
        },
        5s));
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> INTERRUPTED (user_interrupt)");
}

// --- The answer -------------------------------------------------------------------------------

TEST(DialogControllerAnswer, PlaysEveryFrameAndEndsOnceTheQueueStaysIdle) {
    ControllerHarness h;
    h.startController();
    h.toPlaying("Hello, I am your robot.");
    h.calls.take();

    h.receiveAudio({1, 2, 3});
    h.receiveAudio({4, 5});
    h.receiveAudio({6});
    EXPECT_EQ(h.calls.take(), (Calls{SPEAKING, "playback.play(30 samples, NORMAL)", "playback.play(20 samples, NORMAL)",
                                     "playback.play(10 samples, NORMAL)"}));

    EXPECT_TRUE(h.finishPlaying());
    EXPECT_TRUE(h.finishPlaying());
    h.advance(2s);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS) << "a frame still plays: no timer";
    EXPECT_TRUE(h.finishPlaying());
    h.advance(499ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    EXPECT_EQ(h.calls.take(), Calls{});
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    Calls expected{SPEAK_FINISH};
    expected.insert(expected.end(), LISTENING_ENTRY.begin(), LISTENING_ENTRY.end());
    EXPECT_EQ(h.calls.take(), expected);
    EXPECT_TRUE(h.peer->sessions().isSessionActive()) << "a multi-turn session stays open";

    // The rest of the answer, late behind the idle time that ended it (a slow link), and its end
    // marker open no answer of their own: nothing plays and nothing is reported twice.
    h.receiveAudio({7, 8});
    h.receiveTts("stop");
    h.advance(2s);
    EXPECT_EQ(h.state(), DialogState::LISTENING);
    const Calls late = h.calls.take();
    EXPECT_EQ(std::count(late.begin(), late.end(), SPEAKING), 0);
    EXPECT_EQ(std::count(late.begin(), late.end(), SPEAK_FINISH), 0);
    EXPECT_EQ(std::count_if(late.begin(), late.end(), [](const std::string& c) { return c.rfind("playback.play(", 0) == 0; }), 0);

    // The next answer reports "speaking" again.
    h.receiveTts("start");
    h.receiveAudio({1});
    const Calls all = h.calls.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), SPEAKING), 2);
}

TEST(DialogControllerAnswer, AFrameDuringTheIdleWaitStartsItOver) {
    ControllerHarness h;
    h.startController();
    h.toPlaying();
    h.receiveAudio({1, 2});
    EXPECT_TRUE(h.finishPlaying());
    // The idle timer has 200 ms left when the next frame arrives. Another 300 ms pass its old due
    // time, so the answer survives only if the frame cancelled it.
    h.advance(300ms);
    h.receiveAudio({3, 4});
    h.advance(300ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS) << "the first timer would have ended the answer here";
    EXPECT_TRUE(h.finishPlaying());
    // The wait starts again in full from the end of the second frame: 499 ms are too few and 500
    // ms are enough.
    h.advance(499ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    const Calls all = h.calls.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), SPEAK_FINISH), 1);
}

// What the decoder holds back plays when the answer's end follows its last piece at once (the end
// marker came while it played); when the idle time ends an answer that played out half a second
// ago, it is dropped: it would sound apart from the rest and move the answer's last sample, from
// which the upload after the answer begins, past what the user said meanwhile.
TEST(DialogControllerAnswer, WhatTheDecoderHoldsPlaysOnlyRightAfterTheAnswer) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "end marker while the last piece plays" : "the idle time ends the answer");
        ControllerHarness h;
        h.startController();
        h.toPlaying();
        h.calls.take();

        // A piece that ends inside a frame yields nothing yet: no "speaking", nothing queued.
        h.receiveAudio({FakeAnswerDecoder::HELD, 1, 2});
        EXPECT_EQ(h.calls.take(), Calls{});
        h.receiveAudio({1});
        EXPECT_EQ(h.calls.take(), (Calls{SPEAKING, "playback.play(10 samples, NORMAL)"}));
        if (marked) {
            h.receiveTts("stop");
            EXPECT_TRUE(h.finishPlaying());
            EXPECT_EQ(h.calls.take(), Calls{"playback.play(30 samples, NORMAL)"});
            EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
            EXPECT_TRUE(h.finishPlaying());
        } else {
            // The queue runs dry: a pause of the backend, not the answer's end, so the decoder
            // keeps what it holds for the next piece.
            EXPECT_TRUE(h.finishPlaying());
            h.advance(499ms);
            EXPECT_EQ(h.calls.take(), Calls{});
            h.advance(1ms);
            EXPECT_FALSE(h.finishPlaying()) << "nothing more was queued";
        }
        EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        const Calls calls = h.calls.all();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FINISH), 1);
    }
}

TEST(DialogControllerAnswer, UndecodableAndUnqueueableFramesAreDroppedAndTheAnswerGoesOn) {
    ControllerHarness h;
    h.startController();
    h.toPlaying();
    h.calls.take();
    LogWatch log;

    // A frame that does not decode gives no samples, so "speaking" must not be reported for it
    // either.
    h.receiveAudio({FakeAnswerDecoder::GARBAGE, 1});
    EXPECT_EQ(h.calls.take(), Calls{});
    EXPECT_TRUE(log.contains("[TTS Prototype1] Failed to decode audio data"));

    h.playback->fail_play = true;
    h.receiveAudio({1});
    // The report goes out before the attempt to queue, so it is on record even though this piece
    // is refused.
    EXPECT_EQ(h.calls.take(), (Calls{SPEAKING, "playback.play(10 samples, NORMAL)"}));
    EXPECT_TRUE(log.contains("[TTS Prototype1] Failed to queue audio for playback"));

    h.playback->fail_play = false;
    h.receiveAudio({2});
    // No second "speaking" here: the failed attempt has already reported it for this answer.
    EXPECT_EQ(h.calls.take(), Calls{"playback.play(10 samples, NORMAL)"});
    // One completion is enough. The refused piece must not be counted as playing, or the answer
    // would wait for it without end.
    EXPECT_TRUE(h.finishPlaying());
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
}

// --- The guard of an answer without audio ---------------------------------------------------------

const Calls PLAYBACK_TIMEOUT = {"playback.stop", "playback.clearQueue", "robot.setEmoji(7)", "playback.clearQueue"};

TEST(DialogControllerAnswerGuard, AnAnswerWithoutPlayableAudioEndsAfterTheTimeout) {
    struct Case {
        std::string name;
        std::function<void(ControllerHarness&)> during;  // run once a second while the answer is open
    };
    // In each case messages may arrive, but no playable sample does. Neither garbage nor state
    // words may restart the guard, or a failing backend could hold the robot in PLAYING_TTS.
    const std::vector<Case> cases = {
        {"nothing after start (the backend failed, the link dropped)", [](ControllerHarness&) {}},
        {"every frame garbage", [](ControllerHarness& h) { h.receiveAudio({FakeAnswerDecoder::GARBAGE, 9}); }},
        {"only state words", [](ControllerHarness& h) { h.receiveTts("sentence_end"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.toPlaying();
        h.calls.take();
        // The loop runs for seconds 1 to 7. Together with the 999 ms after it that makes 7.999 s,
        // one millisecond short of the default guard of 8000 ms.
        for (int second = 1; second < 8; ++second) {
            h.advance(1s);
            c.during(h);
        }
        h.advance(999ms);
        EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
        h.advance(1ms);
        EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (playback_timeout)");
        EXPECT_EQ(h.calls.take(), PLAYBACK_TIMEOUT) << "queue cleared, no speak_finish";
    }
}

TEST(DialogControllerAnswerGuard, NewAudioRearmsItAndTheNormalEndCancelsIt) {
    ControllerHarness h;
    h.settings.answer.audio_timeout = 2000ms;
    h.startController();
    h.toPlaying();
    h.advance(1500ms);
    h.receiveAudio({1});
    h.advance(1999ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS) << "the frame at 1.5 s gave the answer 2 s more";

    // Still sounding when the time is up: it is producing audio, so it goes on.
    h.advance(1ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    h.advance(5s);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);

    // Played out: the normal end, with speak_finish, and no guard afterwards.
    EXPECT_TRUE(h.finishPlaying());
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    h.calls.take();
    h.advance(30s);
    EXPECT_EQ(h.calls.take(), Calls{});
    EXPECT_EQ(h.state(), DialogState::LISTENING);

    // An answer that played some audio and then brought none ends through the idle timer.
    h.receiveTts("start");
    h.receiveAudio({1});
    EXPECT_TRUE(h.finishPlaying());
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
}

// The guard re-armed while the answer sounded must not fall due in the idle time after it played
// out: that ended a played answer as if it had brought no audio, without "speak_finish".
TEST(DialogControllerAnswerGuard, ARearmedGuardDoesNotCutTheIdleTimeAfterPlayOut) {
    ControllerHarness h;
    h.settings.answer.audio_timeout = 1000ms;
    h.startController();
    h.toPlaying();
    h.receiveAudio({1});
    h.advance(1700ms);  // the guard fell due at 1 s while the answer sounded and was re-armed to 2 s
    EXPECT_TRUE(h.finishPlaying());
    h.calls.take();
    h.advance(499ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    const Calls calls = h.calls.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), SPEAK_FINISH), calls.end());
}

// The guard falls due just after the last piece played, before its completion has reached the
// controller: the answer played, so it ends as a played answer does, with "speak_finish", not as
// one without audio.
TEST(DialogControllerAnswerGuard, FallingDueWhileTheLastCompletionIsOnItsWayDoesNotEndAPlayedAnswer) {
    struct Case {
        std::string name;
        bool marker;  // the backend marked the end of the answer
        std::chrono::milliseconds end_after;  // after the guard's time
    };
    const std::vector<Case> cases = {
        {"end marked: ends at once", true, 0ms},
        {"no marker: ends after the idle time", false, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.settings.answer.audio_timeout = 1000ms;
        h.startController();
        h.toPlaying();
        h.receiveAudio({1});
        if (c.marker) {
            h.receiveTts("stop");
        }
        h.advance(1999ms);  // re-armed at 1 s while the answer sounded
        const uint64_t last = h.playback->finishOneUnreported();
        ASSERT_NE(last, 0u);
        h.calls.take();
        h.advance(1ms);
        if (c.end_after > 0ms) {
            EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
            h.advance(c.end_after - 1ms);
            EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
            h.advance(1ms);
        }
        EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        h.playback->report(last);
        h.runReady();
        const Calls calls = h.calls.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FINISH), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "playback.stop"), 0) << "nothing was cut";
        EXPECT_EQ(h.state(), DialogState::LISTENING);
    }
}

// The speaker failed or was away: the playback module gave a piece of the answer up. The answer
// ends as a played one does (the dialog goes on), but the backend hears "speak_failed", never
// "speak_finish", whichever piece was lost.
TEST(DialogControllerAnswerEnd, AnAnswerTheSpeakerCouldNotPlayIsNotReportedAsHeard) {
    struct Case {
        std::string name;
        std::vector<bool> heard;  // per piece, in order
        bool marker;
    };
    const std::vector<Case> cases = {
        {"every piece heard", {true, true}, true},
        {"first piece lost", {false, true}, true},
        {"last piece lost, no marker", {true, false}, false},
        {"all lost", {false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.toPlaying();
        for (size_t piece = 0; piece < c.heard.size(); ++piece) {
            h.receiveAudio({1});
        }
        if (c.marker) {
            h.receiveTts("stop");
        }
        for (const bool heard : c.heard) {
            const uint64_t id = h.playback->finishOneUnreported();
            ASSERT_NE(id, 0u);
            h.playback->report(id, heard);
            h.runReady();
        }
        h.advance(500ms);
        EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        const Calls calls = h.calls.take();
        const bool all_heard = std::find(c.heard.begin(), c.heard.end(), false) == c.heard.end();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FINISH), all_heard ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FAILED), all_heard ? 0 : 1);

        // The next answer starts clean (with its end marker, as the backend has marked ends).
        h.receiveTts("start");
        h.receiveAudio({1});
        h.receiveTts("stop");
        EXPECT_TRUE(h.finishPlaying());
        const Calls next = h.calls.take();
        EXPECT_EQ(std::count(next.begin(), next.end(), SPEAK_FINISH), 1);
        EXPECT_EQ(std::count(next.begin(), next.end(), SPEAK_FAILED), 0);
    }
}

TEST(DialogControllerAnswerGuard, ASingleTurnQuestionWithoutAnswerEndsTheSession) {
    ControllerHarness h;
    h.settings.mode = "single_turn";
    h.startController();
    h.toWaiting();
    h.calls.take();
    LogWatch log;
    h.advance(7999ms);
    EXPECT_EQ(h.state(), DialogState::WAITING_TTS);
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "WAITING_TTS -> IDLE (answer_timeout)");
    EXPECT_EQ(h.calls.take(), (Calls{"session.end(answer_timeout)", "robot.setEmoji(4)"}));
    EXPECT_TRUE(log.contains("[Timeout] ⚠️ No answer 8000ms after the question, ending the session and returning to IDLE"));

    // An answer that opens in time gets the time afresh.
    h.toWaiting();
    h.advance(7s);
    h.receiveTts("start");
    h.advance(7999ms);
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    h.advance(1ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (playback_timeout)");
}

// --- How a dialog ends ------------------------------------------------------------------------------

TEST(DialogController, SingleTurnAnswerOpensFromWaitingAndEndsTheDialog) {
    ControllerHarness h;
    h.settings.mode = "single_turn";
    h.startController();
    EXPECT_EQ(h.controller->getDialogMode(), network::DialogMode::SINGLE_TURN);
    h.toListening();
    h.receiveAsr("what a nice day", "single-1");
    EXPECT_EQ(h.lastChange(), "LISTENING -> WAITING_TTS (asr_complete)");
    EXPECT_EQ(h.peer->sessions().getCurrentSessionId(), "single-1");
    h.receiveTts("start", "", "single-1");
    EXPECT_EQ(h.lastChange(), "WAITING_TTS -> PLAYING_TTS (tts_start)");
    h.receiveAudio({1, 2});
    EXPECT_TRUE(h.finishPlaying());
    h.calls.take();
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> IDLE (tts_stream_complete)");
    EXPECT_EQ(h.calls.take(), (Calls{SPEAK_FINISH, "session.end(single_turn_complete)", "robot.setEmoji(4)"}));
}

TEST(DialogController, FarewellAnswerEndsTheDialogOnceItHasPlayed) {
    ControllerHarness h;
    h.startController();
    // The text that comes with "start" marks the farewell. It changes nothing until the audio has
    // played out, when it sends the dialog to IDLE instead of LISTENING.
    h.toPlaying("Goodbye, see you soon.");
    h.receiveAudio({1});
    EXPECT_TRUE(h.finishPlaying());
    h.calls.take();
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> IDLE (farewell)");
    EXPECT_EQ(h.calls.take(), (Calls{SPEAK_FINISH, "session.end(farewell)", "robot.setEmoji(4)"}));

    // The next dialog's answer is not taken for a farewell.
    h.toPlaying("Hello again.");
    // The farewell mark belongs to one answer. If it stayed set, this ordinary answer would also
    // end the dialog.
    h.receiveAudio({1});
    EXPECT_TRUE(h.finishPlaying());
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
}

TEST(DialogController, SilenceTimeoutPlaysBothPromptsEndsTheSessionAndGoesIdle) {
    ControllerHarness h;
    h.settings.silence_timeout = 5s;
    h.settings.silence_timeout_prompt = "/prompts/silence.wav";
    h.settings.bye_prompt = "/prompts/bye.wav";
    h.startController();
    h.toListening();
    h.calls.take();
    testing::internal::CaptureStdout();
    h.advance(5s);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.lastChange(), "LISTENING -> IDLE (silence_timeout)");
    EXPECT_EQ(h.calls.take(), (Calls{"playback.playFile(/prompts/silence.wav, HIGH)", "session.end(silence_timeout)",
                                     "playback.playFile(/prompts/bye.wav, HIGH)", "robot.setEmoji(4)"}));
    EXPECT_NE(output.find("Silence timeout, ending session\n"), std::string::npos) << output;

    // Any other return to IDLE plays no bye prompt.
    h.toListening();
    h.calls.take();
    h.wakeUp();
    for (const auto& call : h.calls.take()) {
        EXPECT_EQ(call.find("bye.wav"), std::string::npos) << call;
    }
}

// --- Upload path --------------------------------------------------------------------------------

// --- The silence count ----------------------------------------------------------------------------

// Whole seconds without voice while the dialog listens end it; a loud packet starts the count
// over, a quiet one does not; the count runs on while commands run and starts over when the
// dialog listens again.
TEST(DialogControllerSilence, SecondsWithoutVoiceEndTheDialog) {
    struct Case {
        std::string name;
        std::function<void(ControllerHarness&)> act;  // from LISTENING
        std::chrono::milliseconds ends_after;         // after act
    };
    const std::vector<Case> cases = {
        {"nothing said", [](ControllerHarness&) {}, 5000ms},
        {"a loud packet at 3 s starts the count over",
         [](ControllerHarness& h) {
             h.advance(3s);
             h.capturePcm(std::vector<int16_t>(960, 3000), 4000);
         },
         5000ms},
        {"a quiet packet at 3 s does not", [](ControllerHarness& h) {
             h.advance(3s);
             h.capturePcm(std::vector<int16_t>(960, 500), 4000);
         },
         2000ms},
        {"commands at 3 s: the dialog listens again 100 ms later and counts from there",
         [](ControllerHarness& h) {
             h.advance(3s);
             h.receiveControl("wave");
             h.advance(100ms);
             ASSERT_EQ(h.lastChange(), "EXECUTING_CONTROL -> LISTENING (control_completed)");
         },
         5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.settings.silence_timeout = 5s;
        h.startController();
        h.toListening();
        c.act(h);
        h.advance(c.ends_after - 1ms);
        EXPECT_EQ(h.state(), DialogState::LISTENING);
        h.advance(1ms);
        EXPECT_EQ(h.lastChange(), "LISTENING -> IDLE (silence_timeout)");
    }
}

TEST(DialogControllerSilence, VoiceIsAnRmsLevelAbove1000) {
    struct Case {
        std::vector<int16_t> samples;
        bool voice;
    };
    const std::vector<Case> cases = {
        {std::vector<int16_t>(960, 1000), false},
        {std::vector<int16_t>(960, 1001), true},
        {std::vector<int16_t>(960, -1001), true},
        {{2000, 0, 0, 0}, false},  // mean square exactly 1,000,000
        {{2000, 0, 0}, true},
        {{32767, -32768}, true},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service::SilenceTimer::detectVoiceActivity(c.samples.data(), c.samples.size()), c.voice)
            << c.samples.size() << " samples";
    }
}

// An answer's "start" delivered in the very instant the silence time-out falls due: the answer
// stops the count, so the answer plays in a dialog that goes on; the time-out never ends a dialog
// that has moved on (when it acted after the answer had opened, the session ended and the answer
// played on in IDLE).
TEST(DialogControllerSilence, AnAnswerThatOpensAsTheTimeOutFallsDueIsPlayedInALiveDialog) {
    ControllerHarness h;
    h.settings.silence_timeout = 5s;
    h.startController();
    h.toListening();
    h.advance(4999ms);
    h.calls.take();
    common::NetworkMessage start;
    start.type = common::MessageType::TTS;
    start.state = "start";
    h.network->receive(start);  // posted by the network thread, not run yet
    h.advance(1ms);             // the time-out falls due in the same step
    h.receiveAudio({1, 2});
    EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
    const Calls calls = h.calls.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "session.end(silence_timeout)"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "playback.play(20 samples, NORMAL)"), 1);
    EXPECT_TRUE(h.finishPlaying());
    h.advance(500ms);
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
}

TEST(DialogControllerUpload, EveryPacketIsCachedAndOnlyWokenOrListeningDialogsUpload) {
    struct Case {
        std::string name;
        std::function<void(ControllerHarness&)> arrange;
        DialogState state;
        bool uploaded;
    };
    const std::vector<Case> cases = {
        {"IDLE", nullptr, DialogState::IDLE, false},
        {"AWAKENED", wake, DialogState::AWAKENED, true},
        {"LISTENING", toListening, DialogState::LISTENING, true},
        {"WAITING_TTS", [](ControllerHarness& h) { h.toWaiting(); }, DialogState::WAITING_TTS, false},
        {"PLAYING_TTS", toPlaying, DialogState::PLAYING_TTS, false},
        {"EXECUTING_CONTROL",
         [](ControllerHarness& h) {
             h.toListening();
             h.receiveControl("wave");
         },
         DialogState::EXECUTING_CONTROL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        if (c.arrange) {
            c.arrange(h);
        }
        ASSERT_EQ(h.state(), c.state);
        const uint64_t cached = h.peer->cachedPackets();
        h.capturePacket(1920, 1234567);
        const auto uploads = h.network->uploads();
        ASSERT_EQ(uploads.size(), c.uploaded ? 1u : 0u);
        EXPECT_EQ(h.peer->cachedPackets(), cached + 1) << "every packet is cached, uploaded or not";
        if (c.uploaded) {
            EXPECT_EQ(uploads[0].type, common::MessageType::AUDIO);
            EXPECT_EQ(uploads[0].session_id, "pending");
            EXPECT_EQ(uploads[0].audio_data.size(), 10u) << "one encoded packet of 960 samples";
            EXPECT_EQ(uploads[0].timestamp, 1234567u);
        }
    }
}

TEST(DialogControllerUpload, FailuresAndShortPacketsAreNotSent) {
    ControllerHarness h;
    h.startController();
    h.toListening();

    // A packet of one byte holds no sample; it fails to encode.
    h.capturePacket(1);
    EXPECT_EQ(h.processor->encoded_packets.load(), 1);
    EXPECT_TRUE(h.network->uploads().empty());

    h.processor->fail_encoding = true;
    h.capturePacket();
    EXPECT_TRUE(h.network->uploads().empty());
    h.processor->fail_encoding = false;

    // Uploads carry the backend's session id once it is known.
    h.receiveControl("what a nice day", "backend-7");
    h.capturePacket();
    ASSERT_EQ(h.network->uploads().size(), 1u);
    EXPECT_EQ(h.network->uploads()[0].session_id, "backend-7");
}

// --- The end marker ---------------------------------------------------------------------------------

TEST(DialogControllerEndMarker, EndsTheAnswerAsSoonAsTheQueueHasPlayedOut) {
    using Clock = std::chrono::milliseconds;
    auto stop = [](ControllerHarness& h) { h.receiveTts("stop"); };
    struct Case {
        std::string name;
        bool end_on_marker;
        std::string mode;
        std::string text;  // of the "start"
        // From PLAYING_TTS until the last queued frame finished playing; the end is timed from there.
        std::function<void(ControllerHarness&)> act;
        Clock end_after;  // after act
        std::string change;
        int speak_finish;
    };
    // Two frames, the marker, and the frames played.
    const auto audio_marker_played = [&](ControllerHarness& h) {
        h.receiveAudio({1, 2});
        stop(h);
        EXPECT_TRUE(h.finishPlaying());
    };
    const std::vector<Case> cases = {
        {"marker with the last frame, while it plays", true, "", "",
         [&](ControllerHarness& h) {
             h.receiveAudio({1, 2});
             stop(h);
             EXPECT_EQ(h.state(), DialogState::PLAYING_TTS) << "the answer still plays";
             EXPECT_TRUE(h.finishPlaying());
         },
         0ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"marker late, while the idle timer runs", true, "", "",
         [&](ControllerHarness& h) {
             h.receiveAudio({1, 2});
             EXPECT_TRUE(h.finishPlaying());
             h.advance(200ms);
             stop(h);
         },
         0ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"audio after the marker still belongs to the answer", true, "", "",
         [&](ControllerHarness& h) {
             h.receiveAudio({1, 2});
             stop(h);
             h.receiveAudio({3});
             EXPECT_TRUE(h.finishPlaying());
             EXPECT_EQ(h.state(), DialogState::PLAYING_TTS) << "one frame still queued";
             EXPECT_TRUE(h.finishPlaying());
         },
         0ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"what the decoder held plays once the rest has, then the answer ends", true, "", "",
         [&](ControllerHarness& h) {
             h.receiveAudio({1});
             h.receiveAudio({FakeAnswerDecoder::HELD, 1, 2});
             stop(h);
             EXPECT_EQ(h.playback->queued(), 1u);
             EXPECT_TRUE(h.finishPlaying());
             EXPECT_EQ(h.playback->queued(), 1u) << "the held samples queued when the frame had played";
             EXPECT_TRUE(h.finishPlaying());
         },
         0ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"a marker and no audio: an empty answer ends at once, nothing owed", true, "", "", stop, 0ms,
         "PLAYING_TTS -> LISTENING (tts_stream_complete)", 0},
        {"no marker: the idle time decides", true, "", "",
         [&](ControllerHarness& h) {
             h.receiveAudio({1, 2});
             EXPECT_TRUE(h.finishPlaying());
         },
         500ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"early end off: the marker changes nothing", false, "", "",
         audio_marker_played,
         500ms, "PLAYING_TTS -> LISTENING (tts_stream_complete)", 1},
        {"single-turn: the dialog ends at once", true, "single_turn", "",
         audio_marker_played,
         0ms, "PLAYING_TTS -> IDLE (tts_stream_complete)", 1},
        {"a farewell: the dialog ends at once", true, "", "Goodbye!",
         audio_marker_played,
         0ms, "PLAYING_TTS -> IDLE (farewell)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.settings.answer.end_on_marker = c.end_on_marker;
        if (!c.mode.empty()) {
            h.settings.mode = c.mode;
        }
        h.startController();
        if (c.mode == "single_turn") {
            h.toWaiting();
            h.receiveTts("start", c.text);
        } else {
            h.toPlaying(c.text);
        }
        ASSERT_EQ(h.state(), DialogState::PLAYING_TTS);
        c.act(h);
        if (c.end_after > 0ms) {
            h.advance(c.end_after - 1ms);
            EXPECT_EQ(h.state(), DialogState::PLAYING_TTS);
            h.advance(1ms);
        }
        EXPECT_EQ(h.lastChange(), c.change);
        const Calls all = h.calls.all();
        EXPECT_EQ(std::count(all.begin(), all.end(), SPEAK_FINISH), c.speak_finish);
        // Nothing of the answer is left to fire, and later state words or audio are dropped.
        h.receiveTts("stop");
        h.receiveAudio({4});
        h.calls.take();
        h.advance(10s);
        EXPECT_EQ(h.lastChange(), c.change);
        for (const auto& call : h.calls.take()) {
            EXPECT_EQ(call.find("playback.play("), std::string::npos) << call;
            EXPECT_NE(call, SPEAK_FINISH);
        }
    }
}

// --- The upload begins with the audio from before it ---------------------------------------------------

// After an answer: the packets whose audio began once the answer's last sample had left the
// speaker, uploaded at the turn's end ahead of the live ones; nothing of the answer, nothing twice.
TEST(DialogControllerUpload, AfterAnAnswerTheUploadBeginsWhereTheAnswerEndedAtTheSpeaker) {
    struct Case {
        std::string name;
        bool marker;
        uint64_t played_out_at;         // the answer's last sample left the speaker
        std::vector<uint64_t> backlog;  // time stamps uploaded at the end of the turn
    };
    // Listening: packets end at 1060 .. 1180. During the answer: packets end at 2060 .. 2600
    // (begin at 2000 .. 2540).
    const std::vector<Case> cases = {
        {"end marker: the first words straight after the answer", true, 2300, {2360, 2420, 2480, 2540, 2600}},
        {"a packet holding the answer's last sample goes up too", true, 2310, {2360, 2420, 2480, 2540, 2600}},
        {"idle timer: the same, half a second later", false, 2300, {2360, 2420, 2480, 2540, 2600}},
        {"nothing said yet after the answer", true, 2600, {}},
        {"a position from before the last upload: nothing is sent twice", true, 500,
         {2060, 2120, 2180, 2240, 2300, 2360, 2420, 2480, 2540, 2600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.toListening();
        h.captureSpan(1000, 3);
        const std::vector<uint64_t> before = {1060, 1120, 1180};
        ASSERT_EQ(h.uploadedStamps(), before);

        h.receiveTts("start");
        h.receiveAudio({1, 2});
        if (c.marker) {
            h.receiveTts("stop");
        }
        h.captureSpan(2000, 10);
        EXPECT_EQ(h.uploadedStamps(), before) << "nothing is uploaded while the answer plays";
        ASSERT_TRUE(h.finishPlaying(c.played_out_at));
        if (!c.marker) {
            h.advance(500ms);
        }
        ASSERT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        h.capturePacket(1920, 2660);  // live again

        std::vector<uint64_t> expected = before;
        expected.insert(expected.end(), c.backlog.begin(), c.backlog.end());
        expected.push_back(2660);
        EXPECT_EQ(h.uploadedStamps(), expected);
    }
}

// Words that begin right as the answer's last sample leaves the speaker go up whole, and nothing
// captured before it (the answer, as the microphone heard it) goes up, whether the end marker or
// the idle time ended the answer, and whether the packet that spans the moment was cached or
// still in flight when the dialog listened again.
TEST(DialogControllerUpload, WordsSaidAsTheAnswerEndsGoUpWholeAndNoneOfTheAnswer) {
    constexpr int16_t ANSWER = 1000;
    constexpr int16_t WORDS = 2000;
    constexpr uint64_t PLAYED_OUT = 2330;  // inside the packet that begins at 2300
    struct Case {
        std::string name;
        bool marker;
        int cached;  // of the ten packets after 2000, those captured before the answer ended
    };
    const std::vector<Case> cases = {
        {"end marker, all cached", true, 10},
        {"end marker, the spanning packet in flight", true, 5},
        {"idle time, all cached", false, 10},
        {"idle time, the spanning packet in flight", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.toListening();
        h.receiveTts("start");
        h.receiveAudio({1, 2});
        if (c.marker) {
            h.receiveTts("stop");
        }
        // 60 ms packets ending at 2060 .. 2600: the answer until PLAYED_OUT, the words after it.
        const auto capture = [&](int index) {
            const uint64_t begin = 2000 + static_cast<uint64_t>(index) * 60;
            std::vector<int16_t> samples(960);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = begin * 16 + i < PLAYED_OUT * 16 ? ANSWER : WORDS;
            }
            h.capturePcm(samples, begin + 60);
        };
        for (int i = 0; i < c.cached; ++i) {
            capture(i);
        }
        ASSERT_TRUE(h.finishPlaying(PLAYED_OUT));
        if (!c.marker) {
            h.advance(500ms);
        }
        ASSERT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        for (int i = c.cached; i < 10; ++i) {
            capture(i);
        }

        size_t answer = 0;
        size_t words = 0;
        for (const auto& packet : h.processor->encodedPcm()) {
            answer += static_cast<size_t>(std::count(packet.begin(), packet.end(), ANSWER));
            words += static_cast<size_t>(std::count(packet.begin(), packet.end(), WORDS));
        }
        EXPECT_EQ(answer, 0u) << "samples of the answer went up";
        const size_t said = (2600 - PLAYED_OUT) * 16;
        ASSERT_LE(words, said) << "words went up twice";
        EXPECT_LE(said - words, 16u * 10) << "more than 10 ms of the first words lost";
    }
}

TEST(DialogControllerUpload, NoBacklogWhenTheTurnDidNotEndByPlayingOut) {
    struct Case {
        std::string name;
        std::function<void(ControllerHarness&)> turn;  // from LISTENING, capturing on the way
        std::string change;
    };
    // In both rows packets are captured during the turn, so there is audio in the cache that could
    // be sent by mistake.
    const std::vector<Case> cases = {
        {"an answer without audio ends by its guard",
         [](ControllerHarness& h) {
             h.receiveTts("start");
             h.captureSpan(2000, 3);
             h.advance(8s);
         },
         "PLAYING_TTS -> LISTENING (playback_timeout)"},
        {"commands ran",
         [](ControllerHarness& h) {
             h.receiveControl("wave");
             h.captureSpan(3000, 2);
             h.advance(100ms);
         },
         "EXECUTING_CONTROL -> LISTENING (control_completed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.toListening();
        c.turn(h);
        ASSERT_EQ(h.lastChange(), c.change);
        // The turn is over and still nothing has gone out. The packet captured next must then be
        // the first and only upload.
        EXPECT_TRUE(h.network->uploads().empty());
        h.capturePacket(1920, 9000);
        EXPECT_EQ(h.uploadedStamps(), std::vector<uint64_t>{9000});
    }
}

// At a wake-up: "audio.preroll_ms" of audio from before the event, unless something played then.
TEST(DialogControllerUpload, PrerollStartsTheUploadWithAudioFromBeforeTheWakeup) {
    struct Case {
        std::string name;
        uint64_t preroll_ms;
        uint64_t played_out_at;
        std::vector<uint64_t> preroll_stamps;
    };
    // Idle: packets begin at 1000 .. 1540 (end at 1060 .. 1600); the wake-up comes at 1600.
    const std::vector<Case> cases = {
        {"off by default", service::DialogSettings().preroll_ms, 0, {}},
        {"300 ms: the packets that began since 1300", 300, 0, {1360, 1420, 1480, 1540, 1600}},
        {"2000 ms: as far back as the cache holds", 2000, 0,
         {1060, 1120, 1180, 1240, 1300, 1360, 1420, 1480, 1540, 1600}},
        {"a prompt that played out at 1450 cuts it short (the packet spanning it silenced before it)", 300, 1450,
         {1480, 1540, 1600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.settings.preroll_ms = c.preroll_ms;
        h.startController();
        h.playback->played_out_at_ms = c.played_out_at;
        h.captureSpan(1000, 10);
        ASSERT_TRUE(h.network->uploads().empty());
        h.wakeUp(140.0, 0, 1600);
        EXPECT_EQ(h.uploadedStamps(), c.preroll_stamps);
        h.capturePacket(1920, 1660);
        h.advance(10ms);
        h.capturePacket(1920, 1720);
        std::vector<uint64_t> expected = c.preroll_stamps;
        expected.insert(expected.end(), {1660, 1720});
        EXPECT_EQ(h.uploadedStamps(), expected);
        for (const auto& message : h.network->uploads()) {
            EXPECT_EQ(message.session_id, "pending");
        }
    }
}

TEST(DialogControllerUpload, PrerollIsNeverTheInterruptedAnswer) {
    ControllerHarness h;
    h.settings.preroll_ms = 300;
    h.startController();
    h.toPlaying();
    h.receiveAudio({1});
    h.captureSpan(5000, 10);  // while the answer plays: 5000 .. 5600
    // The wake-up cuts the answer at 5600; its last sample leaves the speaker then.
    h.playback->played_out_at_ms = 5600;
    h.wakeUp(140.0, 0, 5600);
    ASSERT_EQ(h.state(), DialogState::INTERRUPTED);
    h.capturePacket(1920, 5660);  // begun as the answer was cut
    h.advance(10ms);
    ASSERT_EQ(h.lastChange(), "INTERRUPTED -> AWAKENED (restart_after_interrupt)");
    EXPECT_EQ(h.uploadedStamps(), std::vector<uint64_t>{5660});
    h.capturePacket(1920, 5720);
    EXPECT_EQ(h.uploadedStamps(), (std::vector<uint64_t>{5660, 5720}));
}

TEST(DialogControllerUpload, TheCacheIsLargeEnoughForThePrerollAndTheAnswersIdleTime) {
    struct Case {
        uint64_t max_cache_size, preroll_ms;
        std::chrono::milliseconds idle;
        uint64_t kept;  // of 300 packets of 60 ms
    };
    const std::vector<Case> cases = {
        {100, 0, 500ms, 100},
        {5, 0, 500ms, 25},      // 1.5 s of 60 ms packets
        {5, 2000, 500ms, 50},   // 3 s
        {5, 0, 10000ms, 184},   // 11 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_cache_size) + " " + std::to_string(c.preroll_ms) + " " +
                     std::to_string(c.idle.count()));
        ControllerHarness h;
        h.settings.max_cache_size = c.max_cache_size;
        h.settings.preroll_ms = c.preroll_ms;
        h.settings.answer.idle_timeout = c.idle;
        h.startController();
        h.captureSpan(1000, 300);
        EXPECT_EQ(h.peer->cachedPackets(), c.kept);
    }
}

// --- Lifecycle ----------------------------------------------------------------------------------

TEST(DialogControllerLifecycle, InitializeAndStartBringUpTheModulesOnce) {
    ControllerHarness h;
    h.build();
    EXPECT_TRUE(h.controller->initialize());
    EXPECT_EQ(h.calls.take(), (Calls{"processor.initialize", "robot.initialize(motion.test, perception.test)"}));
    EXPECT_TRUE(h.bus.isRunning());
    EXPECT_FALSE(h.controller->isRunning());
    // Before start an event is ignored.
    h.wakeUp();
    EXPECT_EQ(h.state(), DialogState::IDLE);

    h.controller->start();
    EXPECT_TRUE(h.controller->isRunning());
    EXPECT_EQ(h.calls.take(), (Calls{"network.connect(ws://backend.test/dialog)", "detector.start", "capture.start"}));
    h.controller->start();
    EXPECT_EQ(h.calls.take(), Calls{});

    // Without a backend address, and with every start failing, the service still runs.
    ControllerHarness offline;
    offline.settings.backend_url = "";
    offline.build();
    offline.capture->start_result = false;
    ASSERT_TRUE(offline.controller->initialize());
    offline.calls.take();
    testing::internal::CaptureStderr();
    offline.controller->start();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offline.calls.take(), (Calls{"detector.start", "capture.start"}));
    EXPECT_NE(errors.find("Warning: WebSocket URL is empty, audio upload disabled"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Warning: Failed to start audio capture"), std::string::npos) << errors;
    offline.toListening();
}

TEST(DialogControllerLifecycle, InitializeFailsWhenTheCodecOrTheRobotFails) {
    ControllerHarness codec;
    codec.build();
    codec.processor->initialize_result = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(codec.controller->initialize());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to initialize audio processor"), std::string::npos);
    // The processor comes first. Once it has failed, the robot must not be initialised any more.
    EXPECT_EQ(codec.calls.take(), Calls{"processor.initialize"});

    ControllerHarness robot;
    robot.build();
    robot.robot->initialize_result = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(robot.controller->initialize());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to initialize motion controller"), std::string::npos);
}

TEST(DialogControllerLifecycle, StopDetachesEveryInputDropsEveryTimerAndIsFinal) {
    ControllerHarness h;
    h.startController();
    h.toListening();
    h.receiveControl("wave");
    ASSERT_EQ(h.state(), DialogState::EXECUTING_CONTROL);
    h.calls.take();

    h.controller->stop();
    EXPECT_FALSE(h.controller->isRunning());
    EXPECT_EQ(h.calls.take(),
              (Calls{"capture.stop", "detector.stop", "network.disconnect", "robot.shutdown"}));
    EXPECT_FALSE(h.capture->hasCallback());
    EXPECT_FALSE(h.network->hasCallback());
    EXPECT_FALSE(h.playback->hasCallback());

    // The return to LISTENING that was due 100 ms after the command never comes, and no input
    // reaches the controller any more.
    h.advance(1s);
    h.wakeUp();
    h.receiveInterrupt();
    h.advance(10s);
    EXPECT_FALSE(h.executor->hasPending());
    EXPECT_EQ(h.state(), DialogState::EXECUTING_CONTROL) << "stop leaves the dialog state as it is";
    EXPECT_EQ(h.calls.take(), Calls{});

    LogWatch log;
    h.controller->stop();
    EXPECT_FALSE(log.contains("Stopping DialogController"));

    // A stop is final: start is refused.
    testing::internal::CaptureStderr();
    h.controller->start();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.controller->isRunning());
    EXPECT_EQ(h.calls.take(), Calls{});
    EXPECT_NE(errors.find("Cannot start: the dialog controller was stopped"), std::string::npos) << errors;
}

TEST(DialogControllerLifecycle, DestroyedWithoutStartDetachesWhatInitializeWired) {
    ControllerHarness h;
    h.build();
    ASSERT_TRUE(h.controller->initialize());
    // The fakes go with the controller; nothing it wired is left to run.
    h.peer.reset();
    h.controller.reset();
    EXPECT_FALSE(h.executor->hasPending());
}

// --- The settings, read from the configuration ------------------------------------------------------

// The controller's tests set the settings' fields; the service reads them from its configuration.
// Each row sets keys and names every field that they change: a key read into the wrong field, in
// the wrong unit or not at all fails its row, and an empty configuration gives the fields' own
// defaults, which the other tests run with.
TEST(DialogSettings, EachKeyReachesItsFieldAndNothingElse) {
    using service::DialogSettings;
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        std::function<void(DialogSettings&)> changes;  // to the defaults
    };
    const std::vector<Case> cases = {
        {{}, [](DialogSettings&) {}},
        {{{"dialog.tts_playback_complete_timeout_ms", "2000"}}, [](DialogSettings& s) { s.answer.idle_timeout = 2s; }},
        {{{"dialog.answer_audio_timeout_ms", "3000"}}, [](DialogSettings& s) { s.answer.audio_timeout = 3s; }},
        {{{"dialog.early_end_on_marker", "false"}}, [](DialogSettings& s) { s.answer.end_on_marker = false; }},
        {{{"dialog.max_answer_queue_sec", "30"}}, [](DialogSettings& s) { s.answer.max_queued = 30s; }},
        {{{"audio.sample_rate", "48000"}},
         [](DialogSettings& s) {
             s.sample_rate = 48000;
             s.answer.samples_per_second = 48000;
         }},
        {{{"audio.channels", "2"}}, [](DialogSettings& s) { s.answer.samples_per_second = 32000; }},
        {{{"dialog.mode", "single_turn"}}, [](DialogSettings& s) { s.mode = "single_turn"; }},
        {{{"network.websocket.url", "ws://backend"}}, [](DialogSettings& s) { s.backend_url = "ws://backend"; }},
        {{{"robot.ip", "10.0.0.2"}},
         [](DialogSettings& s) {
             s.robot_motion_host = "10.0.0.2";
             s.robot_perception_host = "10.0.0.2";
         }},
        {{{"robot.ip", "10.0.0.2"}, {"robot.motion_host", "motion"}, {"robot.perception_host", "perception"}},
         [](DialogSettings& s) {
             s.robot_motion_host = "motion";
             s.robot_perception_host = "perception";
         }},
        {{{"wakeword.ombrix.angle_offset", "90"}}, [](DialogSettings& s) { s.mic_angle_offset = 90; }},
        {{{"robot.emoji.normal", "1"}, {"robot.emoji.listening", "2"}, {"robot.emoji.speaking", "3"}},
         [](DialogSettings& s) {
             s.emoji_normal = 1;
             s.emoji_listening = 2;
             s.emoji_speaking = 3;
         }},
        {{{"dialog.wakeup_responses.0", "a.wav"}, {"dialog.wakeup_responses.1", "b.wav"}},
         [](DialogSettings& s) { s.wakeup_responses = {"a.wav", "b.wav"}; }},
        {{{"dialog.command_execution_prompt", "ok.wav"},
          {"dialog.silence_timeout_prompt", "silence.wav"},
          {"dialog.bye_prompt", "bye.wav"}},
         [](DialogSettings& s) {
             s.command_execution_prompt = "ok.wav";
             s.silence_timeout_prompt = "silence.wav";
             s.bye_prompt = "bye.wav";
         }},
        {{{"dialog.silence_timeout_sec", "7"}}, [](DialogSettings& s) { s.silence_timeout = 7s; }},
        // A value the configuration does not accept never reaches the dialog.
        {{{"dialog.silence_timeout_sec", "0"}}, [](DialogSettings&) {}},
        {{{"audio.preroll_ms", "300"}}, [](DialogSettings& s) { s.preroll_ms = 300; }},
        {{{"dialog.max_cache_size", "5"}}, [](DialogSettings& s) { s.max_cache_size = 5; }},
        {{{"robot.max_motion_duration_sec", "10"}}, [](DialogSettings& s) { s.max_motion_duration = 10s; }},
        {{{"robot.max_queued_commands", "3"}, {"robot.max_queued_duration_sec", "60"}},
         [](DialogSettings& s) {
             s.max_queued_commands = 3;
             s.max_queued_duration = 60s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.empty() ? std::string("no keys") : c.keys.front().first);
        common::Config config;
        for (const auto& [key, value] : c.keys) {
            config.set(key, value);
        }
        DialogSettings expected;
        c.changes(expected);
        EXPECT_TRUE(DialogSettings::fromConfig(config) == expected);
    }
}

}  // namespace
}  // namespace parlen::test
