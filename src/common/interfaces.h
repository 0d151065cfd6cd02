#pragma once

// The six narrow interfaces behind which the dialog controller holds its modules.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"

namespace parlen::common {

class IAudioCapture {
public:
    using AudioCallback = std::function<void(const AudioPacket&)>;
    virtual ~IAudioCapture() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isCapturing() const = 0;
    virtual bool getAudioData(AudioPacket& packet, uint32_t timeout_ms) = 0;
    virtual void setAudioCallback(AudioCallback callback) = 0;
};

class IAudioProcessor {
public:
    virtual ~IAudioProcessor() = default;
    virtual bool initialize() = 0;
    virtual bool processAudio(AudioPacket& packet) = 0;
    virtual bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& encoded) = 0;
    virtual bool decode(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm,
                        const std::string& format) = 0;
};

class IAudioPlayback {
public:
    virtual ~IAudioPlayback() = default;
    // Returns the task id, 0 when nothing was queued.
    virtual uint64_t play(const std::vector<int16_t>& samples, PlaybackPriority priority) = 0;
    virtual bool playFile(const std::string& path, PlaybackPriority priority) = 0;
    virtual void stop() = 0;
    virtual void clearQueue() = 0;
    virtual bool isPlaying() const = 0;
    virtual void setVolume(float volume) = 0;
};

class IWakewordDetector {
public:
    using WakeupCallback = std::function<void(const WakeupEvent&)>;
    using SilenceTimeoutCallback = std::function<void()>;
    virtual ~IWakewordDetector() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual void setWakeupCallback(WakeupCallback callback) = 0;
    virtual void setSilenceTimeoutCallback(SilenceTimeoutCallback callback, uint32_t timeout_sec) = 0;
};

class INetworkClient {
public:
    using MessageCallback = std::function<void(const NetworkMessage&)>;
    using ConnectionCallback = std::function<void(bool connected)>;
    virtual ~INetworkClient() = default;
    virtual bool connect(const std::string& url) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual bool sendMessage(const NetworkMessage& message) = 0;
    virtual void setMessageCallback(MessageCallback callback) = 0;
    virtual void setConnectionCallback(ConnectionCallback callback) = 0;
};

class IRobotController {
public:
    virtual ~IRobotController() = default;
    virtual bool initialize(const std::string& motion_host, const std::string& perception_host) = 0;
    virtual bool executeMotion(const MotionCommand& command) = 0;
    virtual bool executeAction(const std::string& action) = 0;
    virtual void setEmoji(int style) = 0;
    virtual RobotState getState() const = 0;
    virtual bool isBusy() const = 0;
};

}  // namespace parlen::common
