#pragma once

// The dialog controller: owns one instance of every module of the service, wires their callbacks
// and event subscriptions to its own handlers and drives the spoken dialog (wake-up, listening with
// audio upload, the answer, robot commands, interruption, return to idle).
//
// Threads that enter the controller:
//   main thread            initialize, start, isRunning, setDialogMode
//   shutdown thread        stop (and the destructor)
//   event-bus worker       wake-up, silence-timeout and interrupt handlers
//   WebSocket thread       cloud messages, while the client holds its callback lock
//   playback thread        task completion, inside the playback module's callback lock
//   capture thread         the upload path, once per captured packet
//   own short threads      delayed transitions, the queue idle timer, the playback timeout
// Every accepted transition runs the entry action of the new state on the thread that requested
// it, with the state machine's lock held; entry actions therefore never request a transition
// themselves, follow-ups come from the controller's short threads. The controller has no lock over
// the dialog: its threads coordinate through the state machine's atomic state and atomic flags.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "service/short_lived_threads.h"

namespace parlen::common {
class Config;
class DialogStateMachine;
class EventBus;
struct Event;
}  // namespace parlen::common

namespace parlen::audio {
class AudioCaptureModule;
class AudioProcessorModule;
class AudioPlaybackModule;
class AudioPacketCache;
}  // namespace parlen::audio

namespace parlen::wakeword {
class WakewordDetectorModule;
class VADModule;
}  // namespace parlen::wakeword

namespace parlen::network {
class WebSocketClient;
class SessionManager;
class ProtocolHandler;
}  // namespace parlen::network

namespace parlen::robot {
class MotionController;
class CommandParser;
}  // namespace parlen::robot

namespace parlen::service {

class HandlerGate;

class DialogController {
public:
    // Keeps a reference to config, which must outlive the controller. Creates no module.
    explicit DialogController(common::Config& config);
    // Stops the controller, waits for its short threads and releases the modules, last created
    // first. No handler of the controller runs once it returns.
    ~DialogController();

    // Creates and wires every module. False when the audio processor or the motion controller
    // fails (the reason is on standard error); the modules created so far stay until destruction.
    // Starts no capture, connection or dialog. Main thread, once.
    bool initialize();
    // Applies "dialog.mode", connects to the backend when an address is configured, starts wake-up
    // detection and audio capture. A second call does nothing. Only after a successful initialize.
    void start();
    // The shutdown sequence: detaches every input, disconnects, and waits for the controller's
    // short threads. Leaves playback, the robot, the session and the dialog state as they are.
    // Safe to call more than once; must not be called from a handler of this controller.
    void stop();
    bool isRunning() const;

    // The dialog mode lives in the WebSocket client; it decides how an answer ends.
    void setDialogMode(network::DialogMode mode);
    // MULTI_TURN when there is no client.
    network::DialogMode getDialogMode() const;

    void startAudioCapture();
    void stopAudioCapture();
    // Nothing subscribes it; it does nothing.
    void onAudioDataReady(const common::Event& event);

    DialogController(const DialogController&) = delete;
    DialogController& operator=(const DialogController&) = delete;
    DialogController(DialogController&&) = delete;
    DialogController& operator=(DialogController&&) = delete;

private:
    friend class DialogControllerTestPeer;

    // Event-bus worker.
    void onWakeupDetected(const common::Event& event);
    void onSilenceTimeout(const common::Event& event);
    void onInterruptRequested(const common::Event& event);
    void turnTowardsSpeaker(const common::WakeupEvent& wakeup);

    // State observer and entry actions: the state machine's lock is held.
    void onStateChanged(common::DialogState previous, common::DialogState next, const std::string& reason);
    void returnToIdle(const std::string& reason);
    void enterAwakened();
    void enterListening();
    void enterWaitingTTS();
    void enterPlayingTTS();
    void enterExecutingControl();
    void enterInterrupted();
    void playWakeupResponse();

    // WebSocket thread; a refused transition leaves as an exception, which the client logs.
    void onNetworkMessage(const common::NetworkMessage& message);
    void onControlCommand(const common::NetworkMessage& message);
    void onTTSAudio(const common::NetworkMessage& message);
    void noteFarewell(const std::string& text);

    // Playback thread, and the timer threads.
    void onAudioTaskComplete(uint64_t task_id);
    void startQueueIdleTimer();
    void runQueueIdleTimer();
    void cancelQueueIdleTimer();
    void onTTSStreamPlaybackComplete();
    // Arms the guard that forces LISTENING when an answer plays longer than timeout_ms. No dialog
    // path arms it. Must not be called from the timeout thread itself.
    void startPlaybackTimeout(uint32_t timeout_ms);
    // Joins the timeout thread, waiting out the rest of its sleep.
    void cancelPlaybackTimeout();

    // Capture thread.
    void onAudioCaptured(const common::AudioPacket& packet);
    bool shouldUploadAudio() const;
    // samples: the packet's data as 16-bit samples, converted once by the caller.
    void uploadAudioPacket(const common::AudioPacket& packet, const std::vector<int16_t>& samples);

    // Runs a transition request on a thread where nothing above would catch a refusal (the
    // event-bus worker, the controller's own threads): a refusal is logged as a warning.
    void requestTransition(common::DialogState next, const std::string& reason);
    // Same protection for a whole handler.
    void runGuarded(const std::function<void()>& handler);
    // Runs action on a short thread after delay; skipped when shutdown was requested meanwhile.
    void afterDelay(std::chrono::milliseconds delay, std::function<void()> action);

    common::Config& config_;
    common::EventBus& event_bus_;
    std::unique_ptr<common::DialogStateMachine> state_machine_;
    std::unique_ptr<audio::AudioCaptureModule> audio_capture_;
    std::unique_ptr<audio::AudioProcessorModule> audio_processor_;
    std::unique_ptr<audio::AudioPlaybackModule> audio_playback_;
    std::unique_ptr<audio::AudioPacketCache> audio_cache_;
    std::unique_ptr<wakeword::WakewordDetectorModule> wakeword_detector_;
    std::unique_ptr<wakeword::VADModule> vad_;
    std::unique_ptr<network::WebSocketClient> ws_client_;
    std::unique_ptr<network::SessionManager> session_manager_;
    std::unique_ptr<network::ProtocolHandler> protocol_handler_;
    std::unique_ptr<robot::MotionController> motion_controller_;
    std::unique_ptr<robot::CommandParser> command_parser_;
    std::atomic<bool> running_{false};
    std::vector<uint32_t> subscription_ids_;
    // Read by every short thread after its sleep: set, the thread does nothing.
    std::atomic<bool> shutdown_requested{false};
    // "speaking" was sent for the current answer and "speak_finish" is still owed.
    std::atomic<bool> speaking_reported_{false};
    std::thread playback_timeout_thread_;
    std::mutex playback_timeout_mutex_;
    std::atomic<bool> playback_timeout_active_{false};
    std::atomic<bool> queue_idle_timer_active_{false};
    uint32_t tts_complete_timeout_ms_;
    // A text of the current answer said farewell: the dialog ends once the answer has played.
    std::atomic<bool> farewell_pending_{false};
    // The event-bus subscriptions call through it, so that a late delivery cannot reach a
    // stopped or destroyed controller.
    std::shared_ptr<HandlerGate> bus_gate_;
    // Delayed transitions and the queue idle timer; declared last so that it is joined first.
    ShortLivedThreads short_threads_;
};

}  // namespace parlen::service
