#pragma once

// What the dialog's executor tells the fleet metrics: state changes, wake-ups, answers and how
// they ended, control texts, the backend link; and the latencies of a turn, each measured on the
// executor's clock between the two dialog steps that name it. Each state change goes to the state
// sink, and when an answer ends, the turn's record goes to the record sink (the service writes
// both to its events file when one is configured, and the turn's record to the systemd journal).
//
// An answer (or a single-turn wait for one) lasts from entering WAITING_TTS or PLAYING_TTS to
// leaving both. How it ended: link_lost when the backend link went down meanwhile (whatever came
// after), else what the controller noted (played out, timed out), else interrupted when the dialog
// moved on to INTERRUPTED, else timed_out.
//
// Thread: the dialog controller's executor only. Lifetime: the executor and the metrics must
// outlive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/types.h"
#include "service/executor.h"
#include "service/fleet_metrics.h"

namespace parlen::service {

// One accepted state change.
struct StateRecord {
    common::DialogState from = common::DialogState::IDLE;
    common::DialogState to = common::DialogState::IDLE;
    std::string reason;
};

// One finished turn: its end and the latencies measured in it, in milliseconds (absent when the
// turn did not pass both steps).
struct TurnRecord {
    // As counted: link_lost whenever the link went down during the answer.
    AnswerEnd end = AnswerEnd::PLAYED;
    // How the dialog itself ended the answer, whatever the link did: played, interrupted or
    // timed_out.
    AnswerEnd dialog_end = AnswerEnd::PLAYED;
    // The reason of the state change that ended it.
    std::string reason;
    // Some of its audio arrived.
    bool audio = false;
    std::optional<int64_t> wake_to_uplink_ms;
    std::optional<int64_t> final_asr_to_audio_ms;
    std::optional<int64_t> audio_to_speaking_ms;
    std::optional<int64_t> last_sample_to_finish_ms;
};

class TurnMetrics {
public:
    // Called on the executor; must return at once.
    using RecordSink = std::function<void(const TurnRecord&)>;
    // Called on the executor, inside the transition, before the turn's record it ends (if any);
    // must return at once.
    using StateSink = std::function<void(const StateRecord&)>;

    TurnMetrics(std::shared_ptr<FleetMetrics> metrics, Executor& executor, RecordSink sink,
                StateSink state_sink = {});

    // The state observer: inside a transition.
    void onStateChanged(common::DialogState previous, common::DialogState next, const std::string& reason);
    void onWakeup(common::DialogState from);
    // An audio packet went to the backend.
    void onUplinkSent();
    // A final "asr" (a control message) arrived.
    void onFinalAsr();
    // An audio piece of the open answer arrived.
    void onAnswerAudio();
    // A client state went out: "speaking" ends the first audio's measure, "speak_finish" the last
    // sample's. played_out_at_ms: wall-clock time the answer's last sample left the speaker (0:
    // unknown).
    void onClientState(const std::string& word, uint64_t played_out_at_ms);
    // The answer player's end, noted before the transition that follows it.
    void noteAnswerEnd(AnswerEnd end);
    void onBackendLink(bool up);
    void onControlText(bool run);
    // A motion or action of a control text that the robot took (run) or refused.
    void onMotion(bool run);
    // Items of a control text refused before they reached the robot (out of range, too long).
    void onMotionsRefused(size_t count);
    void onStop();

    FleetMetrics& metrics() { return *metrics_; }

private:
    static bool inAnswer(common::DialogState state);
    int64_t millisecondsSince(Executor::TimePoint then) const;
    // From start (then cleared) to now, into the histogram and the record's field; nothing when
    // start is not set.
    void measureFrom(std::optional<Executor::TimePoint>& start, common::MetricHistogram& histogram,
                     std::optional<int64_t>& field);

    std::shared_ptr<FleetMetrics> metrics_;
    Executor& executor_;
    RecordSink sink_;
    StateSink state_sink_;

    bool link_up_ = false;
    bool link_opened_before_ = false;
    std::optional<Executor::TimePoint> wakeup_at_;
    std::optional<Executor::TimePoint> final_asr_at_;
    std::optional<Executor::TimePoint> answer_audio_at_;
    bool answer_open_ = false;
    bool answer_audio_seen_ = false;
    std::optional<AnswerEnd> noted_end_;
    bool link_lost_in_answer_ = false;
    TurnRecord record_;
};

}  // namespace parlen::service
