#pragma once

// The modules the dialog controller drives, each behind its interface, handed to the controller
// by whoever builds them: main builds the real ones (device_modules.h), the controller's tests
// build fakes. The controller owns them from then on and releases them after it has stopped.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/interfaces.h"
#include "service/fleet_metrics.h"
#include "service/turn_metrics.h"

namespace parlen::service {

// Frames in each packet the service's capture delivers (60 ms at 16 kHz). The controller sizes its
// packet cache with it.
constexpr uint32_t CAPTURE_FRAMES_PER_PACKET = 960;

struct DialogModules {
    std::unique_ptr<common::IAudioCapture> capture;
    std::unique_ptr<common::IAudioProcessor> processor;
    std::unique_ptr<common::IAudioPlayback> playback;
    std::unique_ptr<common::IWakewordDetector> wakeword_detector;
    std::unique_ptr<common::INetworkClient> network;
    std::unique_ptr<common::IRobotController> robot;
    using AnswerDecoderFactory = std::function<std::unique_ptr<common::IAnswerDecoder>()>;
    // Opens the decoder of one answer's audio; called on the controller's executor, once per
    // answer.
    AnswerDecoderFactory open_answer_decoder;
    // The fleet metrics the dialog counts into, and where each finished turn's record and each
    // state change go (on the executor). Without metrics the dialog counts into its own, which
    // nothing reads.
    std::shared_ptr<FleetMetrics> metrics;
    TurnMetrics::RecordSink turn_record_sink;
    TurnMetrics::StateSink state_record_sink;
};

}  // namespace parlen::service
