/*
 * Registers the service's metrics in a registry and keeps hold of each one, so that code reporting
 * an event goes straight to its counter, gauge or histogram without a lookup by name. Metrics that
 * vary by dialog state or by answer end sit in arrays indexed by the enum's value, filled by the
 * constructor and read by the accessors. standalone builds the same set with a registry of its
 * own, for callers that have none to share.
 */
#include "service/fleet_metrics.h"

#include <iterator>
#include <limits>

#include "common/state_machine.h"

namespace parlen::service {

namespace {

using common::DialogState;

// The constructor fills one slot per entry, so a new state must be added here as well, or its slot
// is never filled. The order is free, since slots are found by the enum's value.
constexpr DialogState ALL_STATES[] = {DialogState::IDLE,        DialogState::AWAKENED,
                                      DialogState::LISTENING,   DialogState::WAITING_TTS,
                                      DialogState::PLAYING_TTS, DialogState::EXECUTING_CONTROL,
                                      DialogState::INTERRUPTED};
constexpr AnswerEnd ALL_ENDS[] = {AnswerEnd::PLAYED, AnswerEnd::INTERRUPTED, AnswerEnd::TIMED_OUT, AnswerEnd::LINK_LOST};

// Buckets in seconds. The service's own steps (wake-up to the first packet sent, the first audio to
// "speaking", the last sample to "speak_finish") take milliseconds when all is well and reach into
// seconds when a thread stalls; the backend's share (its answer after the final "asr") takes
// hundreds of milliseconds to seconds.
const std::vector<double> SERVICE_STEP_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
const std::vector<double> BACKEND_BUCKETS = {0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10};

// Needs enum values that run from 0 without gaps. With seven states, 0 to 6 are used as they are;
// a larger value falls back to slot 0 instead of reading past the arrays.
size_t indexOf(DialogState state) {
    const auto index = static_cast<size_t>(state);
    return index < std::size(ALL_STATES) ? index : 0;
}

}  // namespace

// Entries that share a metric name differ only in a label, as with "result" run and refused, and
// form one metric; the first of them carries the help text and the later ones pass an empty one.
// Because the body stores addresses of what the registry returns, the registry must outlive this
// object and must not move its metrics.
FleetMetrics::FleetMetrics(common::MetricsRegistry& registry_, const std::string& version, const std::string& commit)
    : registry(registry_),
      backend_link_up(registry.gauge("parlen_backend_link_up", "1 while the link to the dialog backend is open")),
      board_link_up(registry.gauge("parlen_board_link_up", "1 while the wake-word board's link is up")),
      microphone_up(registry.gauge("parlen_microphone_up", "0 while the microphone's device is away")),
      speaker_up(registry.gauge("parlen_speaker_up", "0 while the speaker's device is away")),
      control_texts_run(registry.counter("parlen_control_texts_total", "Control texts from the backend, by result",
                                         {{"result", "run"}})),
      control_texts_refused(registry.counter("parlen_control_texts_total", "", {{"result", "refused"}})),
      motions_run(registry.counter("parlen_motions_total", "Motions and actions of control texts, by the robot's answer",
                                   {{"result", "run"}})),
      motions_refused(registry.counter("parlen_motions_total", "", {{"result", "refused"}})),
      stops(registry.counter("parlen_stops_total", "Stop commands of control texts")),
      backend_reconnections(
          registry.counter("parlen_backend_reconnections_total", "Links to the backend opened after the first")),
      board_link_losses(registry.counter("parlen_board_link_losses_total", "Times the board link went down")),
      microphone_losses(registry.counter("parlen_sound_device_losses_total", "Sound devices lost while in use",
                                         {{"device", "microphone"}})),
      speaker_losses(registry.counter("parlen_sound_device_losses_total", "", {{"device", "speaker"}})),
      uplink_packets_dropped(registry.counter("parlen_uplink_packets_dropped_total",
                                              "Messages to the backend (audio packets, texts) dropped unsent")),
      downlink_malformed_messages(registry.counter("parlen_downlink_malformed_messages_total",
                                                   "Text frames from the backend that are not a readable message")),
      executor_stalls(registry.counter("parlen_executor_stalls_total",
                                       "Dialog steps that kept the dialog's thread busy past the stall limit")),
      wakeup_to_uplink(registry.histogram("parlen_wakeup_to_uplink_seconds",
                                          "From a wake-up to the first audio packet sent to the backend",
                                          SERVICE_STEP_BUCKETS)),
      answer_audio_to_speaking(registry.histogram("parlen_answer_audio_to_speaking_seconds",
                                                  "From an answer's first audio received to \"speaking\" sent",
                                                  SERVICE_STEP_BUCKETS)),
      last_sample_to_speak_finish(registry.histogram(
          "parlen_last_sample_to_speak_finish_seconds",
          "From an answer's last sample leaving the speaker to \"speak_finish\" sent", SERVICE_STEP_BUCKETS)),
      final_asr_to_answer_audio(registry.histogram("parlen_final_asr_to_answer_audio_seconds",
                                                   "From the final \"asr\" of a question to its answer's first audio",
                                                   BACKEND_BUCKETS)),
      process_cpu_seconds(registry.counter("parlen_process_cpu_seconds_total", "CPU time of the process, user and system")),
      process_resident_memory(registry.gauge("parlen_process_resident_memory_bytes", "Resident memory of the process")) {
    // One gauge and one wake-up counter per state, with the state's name as label value. Renaming
    // a state in stateToString therefore renames these series too.
    for (const DialogState state : ALL_STATES) {
        const std::string name = common::DialogStateMachine::stateToString(state);
        dialog_state[indexOf(state)] =
            &registry.gauge("parlen_dialog_state", "1 for the dialog's current state", {{"state", name}});
        wakeups[indexOf(state)] =
            &registry.counter("parlen_wakeups_total", "Wake-ups, by the dialog state they came in", {{"from_state", name}});
    }
    for (const AnswerEnd end : ALL_ENDS) {
        answer_ends[static_cast<size_t>(end)] =
            &registry.counter("parlen_answers_total", "Answers and waits for one, by how they ended",
                              {{"end", answerEndName(end)}});
    }
    // The value is a constant 1; the information is in the labels.
    registry.gauge("parlen_build_info", "Version and commit of the running build", {{"version", version}, {"commit", commit}})
        .set(1);
    // Has to come after the loop, as it goes through the gauge pointers filled there. It makes
    // IDLE read 1 before any state change is reported.
    setDialogState(DialogState::IDLE);
}

std::shared_ptr<FleetMetrics> FleetMetrics::standalone(const std::string& version, const std::string& commit) {
    // The registry is declared before the metrics, so it is built first and destroyed last; the
    // metrics refer to it throughout.
    struct Owned {
        common::MetricsRegistry registry;
        FleetMetrics metrics;
        Owned(const std::string& v, const std::string& c) : metrics(registry, v, c) {}
    };
    auto owned = std::make_shared<Owned>(version, commit);
    // Uses shared_ptr's aliasing constructor: the result points at the metrics but shares
    // ownership of the whole Owned, so the registry lives until the last copy is gone.
    return std::shared_ptr<FleetMetrics>(owned, &owned->metrics);
}

// Writes every gauge, not just the new one, so the previous state's 1 is cleared without having to
// remember which it was.
void FleetMetrics::setDialogState(DialogState state) {
    for (size_t i = 0; i < dialog_state.size(); ++i) {
        dialog_state[i]->set(i == indexOf(state) ? 1.0 : 0.0);
    }
}

common::MetricCounter& FleetMetrics::wakeupsFrom(DialogState state) {
    return *wakeups[indexOf(state)];
}

// Unlike indexOf there is no range check: end must be one of the enumerators listed in ALL_ENDS.
common::MetricCounter& FleetMetrics::answers(AnswerEnd end) {
    return *answer_ends[static_cast<size_t>(end)];
}

// These words serve both as the "end" label of the answers metric and as the end fields in the
// event file, so changing one alters both outputs. They must also stay free of characters that
// JSON escapes, since the event line inserts them as they are.
const char* FleetMetrics::answerEndName(AnswerEnd end) {
    switch (end) {
        case AnswerEnd::PLAYED:
            return "played";
        case AnswerEnd::INTERRUPTED:
            return "interrupted";
        case AnswerEnd::TIMED_OUT:
            return "timed_out";
        case AnswerEnd::LINK_LOST:
            return "link_lost";
    }
    // Reached only by a value that matches no enumerator; it keeps the result a valid string.
    return "played";
}

}  // namespace parlen::service
