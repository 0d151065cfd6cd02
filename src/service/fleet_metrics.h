#pragma once

// The service's metrics for fleet monitoring, by name, in one registry: what the dialog's executor
// counts and observes (through TurnMetrics), and what the metrics writer takes from the modules
// before each write. Every metric exists from the start, at zero, so a fleet's queries see a robot
// that has not yet had a wake-up.
//
// Threads: any (the metrics are atomics). Lifetime: the registry must outlive this object.

#include <array>
#include <memory>
#include <string>

#include "common/metrics.h"
#include "common/types.h"

namespace parlen::service {

// How an answer (or the wait for one) ended.
enum class AnswerEnd { PLAYED, INTERRUPTED, TIMED_OUT, LINK_LOST };

struct FleetMetrics {
    // version and commit become the labels of parlen_build_info.
    FleetMetrics(common::MetricsRegistry& registry, const std::string& version, const std::string& commit);

    // Metrics in a registry of their own, which lives as long as they do.
    static std::shared_ptr<FleetMetrics> standalone(const std::string& version = "", const std::string& commit = "");

    // The one state's gauge 1, the others 0.
    void setDialogState(common::DialogState state);
    common::MetricCounter& wakeupsFrom(common::DialogState state);
    common::MetricCounter& answers(AnswerEnd end);
    static const char* answerEndName(AnswerEnd end);

    common::MetricsRegistry& registry;

    std::array<common::MetricGauge*, 7> dialog_state{};
    common::MetricGauge& backend_link_up;
    common::MetricGauge& board_link_up;
    common::MetricGauge& microphone_up;
    common::MetricGauge& speaker_up;

    std::array<common::MetricCounter*, 7> wakeups{};
    std::array<common::MetricCounter*, 4> answer_ends{};
    common::MetricCounter& control_texts_run;
    common::MetricCounter& control_texts_refused;
    common::MetricCounter& motions_run;
    common::MetricCounter& motions_refused;
    common::MetricCounter& stops;
    common::MetricCounter& backend_reconnections;
    common::MetricCounter& board_link_losses;
    common::MetricCounter& microphone_losses;
    common::MetricCounter& speaker_losses;
    common::MetricCounter& uplink_packets_dropped;
    common::MetricCounter& downlink_malformed_messages;
    common::MetricCounter& executor_stalls;

    common::MetricHistogram& wakeup_to_uplink;
    common::MetricHistogram& answer_audio_to_speaking;
    common::MetricHistogram& last_sample_to_speak_finish;
    common::MetricHistogram& final_asr_to_answer_audio;

    common::MetricCounter& process_cpu_seconds;
    common::MetricGauge& process_resident_memory;
};

}  // namespace parlen::service
