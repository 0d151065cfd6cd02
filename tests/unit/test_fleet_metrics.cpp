// What the dialog counts for the fleet, through the controller on fakes of its modules in virtual
// time: each answer's end counted once with its turn record, the latencies measured between the
// steps that name them, wake-ups by state, control texts, motions, stops and reconnections.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using common::DialogState;
using service::AnswerEnd;
using namespace std::chrono_literals;

double answersEnded(ControllerHarness& h, AnswerEnd end) {
    return h.metrics->answers(end).value();
}

TEST(FleetMetrics, EachAnswerEndIsCountedOnceWithItsTurnRecord) {
    struct Case {
        std::string name;
        std::function<void(ControllerHarness&)> act;  // from a started controller in IDLE, link up
        AnswerEnd end;
        // The record's own view: the dialog's end whatever the link did, the reason that ended it,
        // whether audio came.
        AnswerEnd dialog_end;
        std::string reason;
        bool audio;
    };
    const auto playOut = [](ControllerHarness& h) {
        h.finishPlaying(common::nowMs());
        h.advance(500ms);
    };
    const std::vector<Case> cases = {
        {"played out", [&](ControllerHarness& h) {
             h.toPlaying();
             h.receiveAudio({1, 2});
             playOut(h);
         },
         AnswerEnd::PLAYED, AnswerEnd::PLAYED, "tts_stream_complete", true},
        {"opened but no audio", [](ControllerHarness& h) {
             h.toPlaying();
             h.advance(8s);
         },
         AnswerEnd::TIMED_OUT, AnswerEnd::TIMED_OUT, "playback_timeout", false},
        {"no answer to a single-turn question", [](ControllerHarness& h) {
             h.toWaiting();
             h.advance(8s);
         },
         AnswerEnd::TIMED_OUT, AnswerEnd::TIMED_OUT, "answer_timeout", false},
        {"a wake-up cuts it short", [](ControllerHarness& h) {
             h.toPlaying();
             h.receiveAudio({1, 2});
             h.wakeUp();
         },
         AnswerEnd::INTERRUPTED, AnswerEnd::INTERRUPTED, "wakeup_interrupt", true},
        {"the link drops while it plays, the rest never comes", [&](ControllerHarness& h) {
             h.toPlaying();
             h.receiveAudio({1, 2});
             h.network->reportLink(false);
             h.runReady();
             playOut(h);
         },
         AnswerEnd::LINK_LOST, AnswerEnd::PLAYED, "tts_stream_complete", true},
        {"the link drops and a wake-up follows", [](ControllerHarness& h) {
             h.toPlaying();
             h.receiveAudio({1, 2});
             h.network->reportLink(false);
             h.runReady();
             h.wakeUp();
         },
         AnswerEnd::LINK_LOST, AnswerEnd::INTERRUPTED, "wakeup_interrupt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.startController();
        h.network->reportLink(true);
        h.runReady();
        c.act(h);
        EXPECT_FALSE(h.state() == DialogState::PLAYING_TTS || h.state() == DialogState::WAITING_TTS);
        for (const AnswerEnd end : {AnswerEnd::PLAYED, AnswerEnd::INTERRUPTED, AnswerEnd::TIMED_OUT, AnswerEnd::LINK_LOST}) {
            EXPECT_EQ(answersEnded(h, end), end == c.end ? 1.0 : 0.0) << service::FleetMetrics::answerEndName(end);
        }
        ASSERT_EQ(h.turn_records.size(), 1u);
        EXPECT_EQ(h.turn_records[0].end, c.end);
        EXPECT_EQ(h.turn_records[0].dialog_end, c.dialog_end);
        EXPECT_EQ(h.turn_records[0].reason, c.reason);
        EXPECT_EQ(h.turn_records[0].audio, c.audio);
        // Every accepted state change, once and in order, each with its reason.
        EXPECT_EQ(h.state_records, h.changes());
    }
}

// The upload after an answer is not the wake-up's: a wake-up answered before any of its audio went
// up measures nothing, then or later.
TEST(FleetMetrics, AWakeupAnsweredBeforeItsUploadMeasuresNothing) {
    ControllerHarness h;
    h.startController();
    h.toPlaying();
    h.receiveAudio({1});
    h.finishPlaying(common::nowMs());
    h.advance(500ms);
    ASSERT_EQ(h.state(), DialogState::LISTENING);
    h.capturePacket(1920, common::nowMs() + 1000);
    ASSERT_EQ(h.network->uploads().size(), 1u);
    EXPECT_EQ(h.metrics->wakeup_to_uplink.count(), 0u);
    ASSERT_EQ(h.turn_records.size(), 1u);
    EXPECT_FALSE(h.turn_records[0].wake_to_uplink_ms.has_value());
}

// The link is down at the wake-up: its first packets are dropped, and the time to the first one the
// link takes is what the backend waited.
TEST(FleetMetrics, AWakeupIsTimedToTheFirstPacketTheLinkTookNotToOneItDropped) {
    ControllerHarness h;
    h.startController();
    h.network->takes_sends = false;
    h.wakeUp();
    h.advance(40ms);
    h.capturePacket();
    EXPECT_EQ(h.metrics->wakeup_to_uplink.count(), 0u);
    h.network->takes_sends = true;
    h.advance(60ms);
    h.capturePacket();
    ASSERT_EQ(h.network->uploads().size(), 1u);
    EXPECT_EQ(h.metrics->wakeup_to_uplink.count(), 1u);
    EXPECT_DOUBLE_EQ(h.metrics->wakeup_to_uplink.sum(), 0.100);
}

TEST(FleetMetrics, EachLatencyIsMeasuredBetweenTheStepsThatNameIt) {
    ControllerHarness h;
    h.startController();

    // Wake-up -> the first packet sent; later packets measure nothing.
    h.wakeUp();
    h.advance(40ms);
    h.capturePacket();
    h.advance(60ms);
    h.capturePacket();
    ASSERT_EQ(h.network->uploads().size(), 2u);
    EXPECT_EQ(h.metrics->wakeup_to_uplink.count(), 1u);
    EXPECT_DOUBLE_EQ(h.metrics->wakeup_to_uplink.sum(), 0.040);

    // The final "asr" -> the answer's first audio (not its "start"); the first audio -> "speaking".
    h.receiveAsr("hello robot");
    h.advance(300ms);
    h.receiveTts("start");
    h.advance(20ms);
    h.receiveAudio({1, 2, 3});
    h.advance(20ms);
    h.receiveAudio({4});
    EXPECT_EQ(h.metrics->final_asr_to_answer_audio.count(), 1u);
    EXPECT_DOUBLE_EQ(h.metrics->final_asr_to_answer_audio.sum(), 0.320);
    EXPECT_EQ(h.metrics->answer_audio_to_speaking.count(), 1u);
    EXPECT_DOUBLE_EQ(h.metrics->answer_audio_to_speaking.sum(), 0.0) << "decoded and reported in the same step";

    // The last sample at the speaker -> "speak_finish" after the idle time, on the wall clock.
    EXPECT_TRUE(h.finishPlaying());
    const uint64_t last_sample = common::nowMs() - 30;
    EXPECT_TRUE(h.finishPlaying(last_sample));
    h.advance(500ms);
    ASSERT_EQ(h.state(), DialogState::LISTENING);
    EXPECT_EQ(h.metrics->last_sample_to_speak_finish.count(), 1u);

    ASSERT_EQ(h.turn_records.size(), 1u);
    const service::TurnRecord& record = h.turn_records[0];
    EXPECT_EQ(record.end, AnswerEnd::PLAYED);
    EXPECT_EQ(record.wake_to_uplink_ms, 40);
    EXPECT_EQ(record.final_asr_to_audio_ms, 320);
    EXPECT_EQ(record.audio_to_speaking_ms, 0);
    ASSERT_TRUE(record.last_sample_to_finish_ms.has_value());
    EXPECT_GE(*record.last_sample_to_finish_ms, 30);
    EXPECT_LT(*record.last_sample_to_finish_ms, 60000);

    // The next answer without a new question measures no backend share.
    h.receiveTts("start");
    h.receiveAudio({1});
    EXPECT_EQ(h.metrics->final_asr_to_answer_audio.count(), 1u);
    EXPECT_EQ(h.metrics->answer_audio_to_speaking.count(), 2u);
}

TEST(FleetMetrics, WakeupsControlTextsMotionsStopsAndReconnectionsAreCounted) {
    ControllerHarness h;
    h.startController();
    for (const bool up : {true, false, true, false, true}) {
        h.network->reportLink(up);
    }
    h.runReady();
    EXPECT_EQ(h.metrics->backend_reconnections.value(), 2.0);
    EXPECT_EQ(h.metrics->backend_link_up.value(), 1.0);

    // Outside a dialog a control text is refused as a whole.
    h.receiveControl("wave");
    EXPECT_EQ(h.metrics->control_texts_refused.value(), 1.0);
    EXPECT_EQ(h.metrics->motions_run.value(), 0.0);

    h.toListening();
    EXPECT_EQ(h.metrics->dialog_state[static_cast<size_t>(DialogState::LISTENING)]->value(), 1.0);
    EXPECT_EQ(h.metrics->dialog_state[static_cast<size_t>(DialogState::IDLE)]->value(), 0.0);

    // One item run, one refused by the parser (longer than the motion cap).
    h.receiveControl("forward,2;forward,99999");
    EXPECT_EQ(h.metrics->control_texts_run.value(), 1.0);
    EXPECT_EQ(h.metrics->control_texts_refused.value(), 1.0);
    EXPECT_EQ(h.metrics->motions_run.value(), 1.0);
    EXPECT_EQ(h.metrics->motions_refused.value(), 1.0);

    h.advance(100ms);
    ASSERT_EQ(h.state(), DialogState::LISTENING);
    h.receiveControl("停");
    EXPECT_EQ(h.metrics->stops.value(), 1.0);
    EXPECT_EQ(h.metrics->motions_run.value(), 2.0);

    h.advance(100ms);
    h.wakeUp();
    EXPECT_EQ(h.metrics->wakeupsFrom(DialogState::IDLE).value(), 1.0);
    EXPECT_EQ(h.metrics->wakeupsFrom(DialogState::LISTENING).value(), 1.0);
    EXPECT_TRUE(h.turn_records.empty()) << "no answer, no turn record";
}

}  // namespace
}  // namespace parlen::test
