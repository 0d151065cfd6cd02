/*
 * Turns the configuration into the set of modules the dialog controller works with. Settings are
 * read here once, converted to the types and units the modules take, and passed in at construction
 * or through setters. Microphone, codec, speaker and answer decoder are given the same sample rate
 * and channel count, so samples can pass between them without conversion here.
 */
#include "service/device_modules.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "audio/capture_module.h"
#include "audio/mp3_stream.h"
#include "audio/playback_module.h"
#include "audio/processor_module.h"
#include "network/websocket_client.h"
#include "robot/motion_controller.h"
#include "wakeword/detector_module.h"

namespace parlen::service {

namespace {

constexpr const char* AUDIO_DEVICE = "default";

// MP3 frames an answer's decoder takes in one step of the dialog's executor: a large message is
// decoded over many short steps, between which wake-ups and other inputs are handled.
constexpr size_t ANSWER_FRAMES_PER_STEP = 50;

}  // namespace

DialogModules buildDeviceModules(const common::Config& config, common::EventBus& event_bus) {
    const auto sample_rate = static_cast<uint32_t>(config.getSampleRate());
    const auto channels = static_cast<uint8_t>(config.getChannels());

    DialogModules modules;
    modules.capture =
        std::make_unique<audio::AudioCaptureModule>(AUDIO_DEVICE, sample_rate, channels, CAPTURE_FRAMES_PER_PACKET);
    modules.processor = std::make_unique<audio::AudioProcessorModule>(sample_rate, channels, config.getOpusBitrate(),
                                                                      config.getOpusComplexity());
    modules.playback = std::make_unique<audio::AudioPlaybackModule>(AUDIO_DEVICE, sample_rate, channels);
    modules.wakeword_detector = std::make_unique<wakeword::WakewordDetectorModule>(event_bus);

    network::WebSocketClient::Timings timings;
    timings.heartbeat_interval = std::chrono::seconds(config.getHeartbeatInterval());
    timings.handshake_timeout = std::chrono::seconds(config.getHandshakeTimeoutSec());
    // The client stays a concrete WebSocketClient until its identity and CA file are set, and then
    // moves into modules.network. After the move the local pointer is empty, so further setup
    // belongs above it.
    auto client = std::make_unique<network::WebSocketClient>(timings,
                                                             static_cast<uint32_t>(config.getReconnectMaxRetries()));
    client->setDeviceInfo(config.getDeviceId(), config.getClientId(), config.getAuthToken());
    // An empty path means the setting is absent, and the client keeps its own default.
    const std::string ca_file = config.getString("network.websocket.ca_file", "");
    if (!ca_file.empty()) {
        client->setCaFile(ca_file);
    }
    modules.network = std::move(client);

    robot::MotionSettings motion;
    motion.max_motion_duration = std::chrono::seconds(config.getMaxMotionDurationSec());
    motion.max_queued_commands = static_cast<std::size_t>(config.getMaxQueuedCommands());
    motion.max_queued_duration = std::chrono::seconds(config.getMaxQueuedDurationSec());
    modules.robot = std::make_unique<robot::MotionController>(event_bus, motion);

    // The controller calls this factory long after this function has returned, so rate and
    // channels are captured by value. Every call makes a fresh stream, so no decoding state passes
    // from one answer to the next.
    modules.open_answer_decoder = [sample_rate, channels] {
        auto stream = std::make_unique<audio::Mp3Stream>(sample_rate, channels);
        stream->setFrameBudget(ANSWER_FRAMES_PER_STEP);
        return stream;
    };
    return modules;
}

}  // namespace parlen::service
