/*
 * Turns the dialog's steps into counters, gauges, latencies and one record per answer. Steps that
 * begin a measure store a time point, and the step that ends it consumes that point and fills
 * record_. onStateChanged opens and closes the answer: on closing it settles how the answer ended,
 * hands the record to the sink and starts an empty one. The state has no lock, so calls must stay
 * on the executor and in the order of the dialog.
 */
#include "service/turn_metrics.h"

#include <utility>

#include "common/types.h"

namespace parlen::service {

using common::DialogState;

TurnMetrics::TurnMetrics(std::shared_ptr<FleetMetrics> metrics, Executor& executor, RecordSink sink,
                         StateSink state_sink)
    : metrics_(std::move(metrics)), executor_(executor), sink_(std::move(sink)), state_sink_(std::move(state_sink)) {}

bool TurnMetrics::inAnswer(DialogState state) {
    return state == DialogState::WAITING_TTS || state == DialogState::PLAYING_TTS;
}

int64_t TurnMetrics::millisecondsSince(Executor::TimePoint then) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - then).count();
}

namespace {

double seconds(int64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

}  // namespace

void TurnMetrics::onStateChanged(DialogState previous, DialogState next, const std::string& reason) {
    metrics_->setDialogState(next);
    if (state_sink_) {
        state_sink_(StateRecord{previous, next, reason});
    }
    // A wake-up's way to its upload passes only through these; a dialog that moved on without
    // uploading (an answer came at once) has nothing to measure.
    if (next != DialogState::AWAKENED && next != DialogState::LISTENING && next != DialogState::INTERRUPTED &&
        next != DialogState::IDLE) {
        wakeup_at_.reset();
    }
    // Opening clears the marks of the previous answer, so an end noted earlier cannot count for
    // this one. record_ and final_asr_at_ are kept, because the wake-up latency and the final
    // recognition may come before the answer opens.
    if (!inAnswer(previous) && inAnswer(next)) {
        answer_open_ = true;
        noted_end_.reset();
        link_lost_in_answer_ = false;
        answer_audio_seen_ = false;
        answer_audio_at_.reset();
        return;
    }
    // Moving from WAITING_TTS to PLAYING_TTS stays within one answer, and a change between two
    // other states touches none.
    if (!inAnswer(previous) || inAnswer(next)) {
        return;
    }
    answer_open_ = false;
    if (noted_end_) {
        record_.dialog_end = *noted_end_;
    } else {
        record_.dialog_end = next == DialogState::INTERRUPTED ? AnswerEnd::INTERRUPTED : AnswerEnd::TIMED_OUT;
    }
    // The record keeps both views: an answer noted as PLAYED during which the link dropped has end
    // LINK_LOST and dialog_end PLAYED. Only end is counted.
    record_.end = link_lost_in_answer_ ? AnswerEnd::LINK_LOST : record_.dialog_end;
    record_.reason = reason;
    record_.audio = answer_audio_seen_;
    metrics_->answers(record_.end).add();
    if (sink_) {
        sink_(record_);
    }
    // A fresh record, so that a latency the next turn does not measure stays absent instead of
    // showing this turn's figure.
    record_ = TurnRecord();
    noted_end_.reset();
    link_lost_in_answer_ = false;
    final_asr_at_.reset();
}

void TurnMetrics::onWakeup(DialogState from) {
    metrics_->wakeupsFrom(from).add();
    wakeup_at_ = executor_.now();
    // A recognition from before this wake-up must not be the start of the new turn's answer
    // latency.
    final_asr_at_.reset();
}

// Clearing start makes each measure count once: after a wake-up, the first packet sent 180 ms
// later observes 0.18 s and stores 180, and the packets after it find no start and do nothing.
void TurnMetrics::measureFrom(std::optional<Executor::TimePoint>& start, common::MetricHistogram& histogram,
                              std::optional<int64_t>& field) {
    if (!start) {
        return;
    }
    const int64_t elapsed = millisecondsSince(*start);
    start.reset();
    histogram.observe(seconds(elapsed));
    field = elapsed;
}

void TurnMetrics::onUplinkSent() {
    measureFrom(wakeup_at_, metrics_->wakeup_to_uplink, record_.wake_to_uplink_ms);
}

void TurnMetrics::onFinalAsr() {
    final_asr_at_ = executor_.now();
}

void TurnMetrics::onAnswerAudio() {
    // Only the first piece counts, until the next answer opens and clears the flag. It ends the
    // measure from the final recognition and begins the one to "speaking".
    if (answer_audio_seen_) {
        return;
    }
    answer_audio_seen_ = true;
    answer_audio_at_ = executor_.now();
    measureFrom(final_asr_at_, metrics_->final_asr_to_answer_audio, record_.final_asr_to_audio_ms);
}

void TurnMetrics::onClientState(const std::string& word, uint64_t played_out_at_ms) {
    if (word == "speaking") {
        measureFrom(answer_audio_at_, metrics_->answer_audio_to_speaking, record_.audio_to_speaking_ms);
        return;
    }
    if (word != "speak_finish") {
        return;
    }
    // The speaker's time stamp is wall-clock; one from the future (the clock set back) says nothing.
    const uint64_t now_ms = common::nowMs();
    // The check also keeps the unsigned subtraction below from wrapping. With now at 10500 and the
    // last sample at 10250, 250 ms is recorded and 0.25 s observed.
    if (played_out_at_ms == 0 || played_out_at_ms > now_ms) {
        return;
    }
    const auto elapsed = static_cast<int64_t>(now_ms - played_out_at_ms);
    metrics_->last_sample_to_speak_finish.observe(seconds(elapsed));
    record_.last_sample_to_finish_ms = elapsed;
}

void TurnMetrics::noteAnswerEnd(AnswerEnd end) {
    noted_end_ = end;
}

void TurnMetrics::onBackendLink(bool up) {
    metrics_->backend_link_up.set(up ? 1.0 : 0.0);
    // The first time the link comes up is a connection, not a reconnection.
    if (up && link_opened_before_) {
        metrics_->backend_reconnections.add();
    }
    if (up) {
        link_opened_before_ = true;
    } else if (link_up_) {
        // Reached only when the link was up, so a repeated report of a down link does not mark an
        // answer that opened during the outage. Once set, the mark survives the link's return and
        // holds until the answer closes.
        link_lost_in_answer_ = link_lost_in_answer_ || answer_open_;
    }
    link_up_ = up;
}

void TurnMetrics::onControlText(bool run) {
    (run ? metrics_->control_texts_run : metrics_->control_texts_refused).add();
}

void TurnMetrics::onMotion(bool run) {
    (run ? metrics_->motions_run : metrics_->motions_refused).add();
}

// Adds the whole batch to the same counter that onMotion(false) raises by one refusal at a time.
void TurnMetrics::onMotionsRefused(size_t count) {
    metrics_->motions_refused.add(static_cast<double>(count));
}

void TurnMetrics::onStop() {
    metrics_->stops.add();
}

}  // namespace parlen::service
