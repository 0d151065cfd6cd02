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
#include "wakeword/vad_module.h"

namespace parlen::service {

namespace {

constexpr const char* AUDIO_DEVICE = "default";

// The silence monitor behind its interface.
class SilenceMonitor : public common::ISilenceMonitor {
public:
    SilenceMonitor(common::EventBus& event_bus, uint32_t timeout_seconds) : vad_(event_bus, timeout_seconds) {}
    void start() override { vad_.start(); }
    void stop() override { vad_.stop(); }
    bool isRunning() const override { return vad_.isRunning(); }
    void resetTimeout() override { vad_.resetTimeout(); }
    bool processAudio(const int16_t* samples, size_t count) override { return vad_.processAudio(samples, count); }

private:
    wakeword::VADModule vad_;
};

// One answer's MP3, decoded as it arrives.
class Mp3AnswerDecoder : public common::IAnswerDecoder {
public:
    Mp3AnswerDecoder(uint32_t sample_rate, uint8_t channels) : stream_(sample_rate, channels) {}
    bool feed(const std::vector<uint8_t>& data, std::vector<int16_t>& pcm) override { return stream_.feed(data, pcm); }
    std::vector<int16_t> finish() override { return stream_.finish(); }

private:
    audio::Mp3Stream stream_;
};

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
    modules.silence_monitor =
        std::make_unique<SilenceMonitor>(event_bus, static_cast<uint32_t>(config.getSilenceTimeoutSec()));

    network::WebSocketClient::Timings timings;
    timings.heartbeat_interval = std::chrono::seconds(config.getHeartbeatInterval());
    timings.handshake_timeout = std::chrono::seconds(config.getHandshakeTimeoutSec());
    auto client = std::make_unique<network::WebSocketClient>(timings,
                                                             static_cast<uint32_t>(config.getReconnectMaxRetries()));
    client->setDeviceInfo(config.getDeviceId(), config.getClientId(), config.getAuthToken());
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

    modules.open_answer_decoder = [sample_rate, channels] {
        return std::make_unique<Mp3AnswerDecoder>(sample_rate, channels);
    };
    return modules;
}

}  // namespace parlen::service
