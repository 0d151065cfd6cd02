#pragma once

// The narrow interfaces behind which the dialog controller holds the modules that reach hardware,
// the network or a library: the microphone, the codec, the speaker, the wake-word detector, the
// cloud link and the robot; and the decoder of one answer's audio. Each holds what the controller
// asks of its module, and what the service's status line and metrics read of it. `main` builds the
// real implementations; the controller's tests use fakes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"

namespace parlen::common {

// What a sound device's module tells the status line and the watchdog.
struct DeviceHealth {
    // Wall clock (ms since the Unix epoch) since which the device is away; 0 while it is not.
    uint64_t down_since_ms = 0;
    // The driver call the device's thread is inside (nullptr: none), and for how long so far.
    const char* call = nullptr;
    uint64_t call_ms = 0;
    // How often the device went away since the module was made.
    uint64_t losses = 0;
};

class IAudioCapture {
public:
    using AudioCallback = std::function<void(const AudioPacket&)>;
    virtual ~IAudioCapture() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isCapturing() const = 0;
    // Called on the capture thread with every packet; once this returns with an empty callback,
    // no call is in progress or to come.
    virtual void setAudioCallback(AudioCallback callback) = 0;
    virtual DeviceHealth deviceHealth() const { return {}; }
};

class IAudioProcessor {
public:
    virtual ~IAudioProcessor() = default;
    virtual bool initialize() = 0;
    virtual bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& encoded) = 0;
};

class IAudioPlayback {
public:
    // heard: the task's samples went to the speaker; false when the device failed or was away
    // and the task was given up.
    using CompleteCallback = std::function<void(uint64_t task_id, bool heard)>;
    virtual ~IAudioPlayback() = default;
    // Returns the task id, 0 when nothing was queued.
    virtual uint64_t play(const std::vector<int16_t>& samples, PlaybackPriority priority) = 0;
    virtual bool playFile(const std::string& path, PlaybackPriority priority) = 0;
    virtual void stop() = 0;
    virtual void clearQueue() = 0;
    // True while a task plays or tasks are queued.
    virtual bool isPlaying() const = 0;
    virtual void setVolume(float volume) = 0;
    // Called on the playback thread after each task played to its end; once this returns with an
    // empty callback, no call is in progress or to come.
    virtual void setPlaybackCompleteCallback(CompleteCallback callback) = 0;
    // When the last sample of the newest task that ended (played to its end or cut short by stop)
    // had left the speaker, on the clock of AudioPacket::timestamp (wall clock, ms since the Unix
    // epoch); 0 before any task ended. Set before that task's completion callback is called, and
    // never earlier than the sound really ended, so that microphone audio captured from then on
    // holds none of it.
    virtual uint64_t playedOutAtMs() const = 0;
    virtual DeviceHealth deviceHealth() const { return {}; }
};

class IWakewordDetector {
public:
    using WakeupCallback = std::function<void(const WakeupEvent&)>;
    virtual ~IWakewordDetector() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual void setWakeupCallback(WakeupCallback callback) = 0;
    // For the status line and the fleet metrics; any thread. True while the board's link is up.
    virtual bool isBoardConnected() const = 0;
    // Times the link went down (or did not come up) since the detector was made.
    virtual uint64_t boardLinkLosses() const = 0;
};

class INetworkClient {
public:
    using MessageCallback = std::function<void(const NetworkMessage&)>;
    using ConnectionCallback = std::function<void(bool connected)>;
    virtual ~INetworkClient() = default;
    virtual bool connect(const std::string& url) = 0;
    // Also ends a connect() waiting on another thread, at once.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual bool sendMessage(const NetworkMessage& message) = 0;
    // Runs on the network thread; once this returns with an empty callback, no call is in
    // progress or to come.
    virtual void setMessageCallback(MessageCallback callback) = 0;
    virtual void setConnectionCallback(ConnectionCallback callback) = 0;
    virtual bool sendText(const std::string& text) = 0;
    // Decides how the backend's final recognition results arrive and how an answer ends.
    virtual void setDialogMode(network::DialogMode mode) = 0;
    virtual network::DialogMode getDialogMode() const = 0;
    // How long the network thread has been stuck in one step (0 while it turns); any thread.
    virtual uint64_t networkStalledForMs() const { return 0; }
    // For the fleet metrics, since the client was made; any thread. Messages to the backend
    // dropped unsent, and text frames from it that were not a readable message.
    virtual uint64_t droppedMessagesTotal() const = 0;
    virtual uint64_t malformedMessages() const = 0;
};

class IRobotController {
public:
    virtual ~IRobotController() = default;
    virtual bool initialize(const std::string& motion_host, const std::string& perception_host) = 0;
    virtual bool executeMotion(const MotionCommand& command) = 0;
    virtual bool executeAction(const std::string& action) = 0;
    virtual void setEmoji(int style) = 0;
    virtual bool navigateToLocation(const std::string& destination) = 0;
    // Stops the robot at once and refuses every later command; for the service's stop.
    virtual void shutdown() = 0;
};

// One spoken answer's compressed audio, decoded as one stream while it arrives in pieces.
class IAnswerDecoder {
public:
    virtual ~IAnswerDecoder() = default;
    // Replaces pcm with the samples that became ready (possibly none). False when bytes had to be
    // skipped as undecodable and nothing became ready.
    virtual bool feed(const std::vector<uint8_t>& data, std::vector<int16_t>& pcm) = 0;
    // A decoder that takes a large piece in several calls: true while the piece last fed holds
    // more, which resume() decodes (replacing pcm, false as for feed); feed() only once it is
    // false.
    virtual bool hasMore() const { return false; }
    virtual bool resume(std::vector<int16_t>& pcm) {
        pcm.clear();
        return true;
    }
    // What the data still held; the decoder is then as new.
    virtual std::vector<int16_t> finish() = 0;
};

}  // namespace parlen::common
