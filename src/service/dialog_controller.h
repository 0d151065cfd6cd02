#pragma once

// The dialog controller: drives the spoken dialog (wake-up, listening with audio upload, the
// answer, robot commands, interruption, return to idle) through the modules it is given, each
// behind its interface (DialogModules), and the pure dialog pieces it owns: the state machine, the
// session, the command parser, the packet cache, the answer in progress (AnswerPlayer) and the
// upload (AudioUplink).
//
// The packet cache keeps every captured packet for a while, uploaded or not, so that an upload can
// begin with audio from before it was switched on: after an answer, with what the microphone caught
// from the moment the answer's last sample left the speaker (never any of the answer itself); at a
// wake-up, with "audio.preroll_ms" of audio from before the wake-up event. Each packet is uploaded
// at most once and in capture order.
//
// One executor runs the whole dialog. Every input is posted to it: event-bus events (wake-up,
// silence, interrupt), cloud messages, captured packets, playback completions; every delayed
// transition and guard is a deadline timer on it. So the dialog logic runs one step at a time on
// one thread, with no lock of its own, and the threads of the modules only ever post. The state
// machine's observer (the entry actions) runs inside a transition on the executor; an entry action
// never requests a transition itself, follow-ups are timers.
//
// Threads that call the controller: the owner's thread (initialize, start, stop, isRunning,
// setDialogMode, getDialogMode, start/stopAudioCapture), and the executor's (everything private).
// Refused transitions are results, reported as a warning where they happen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/packet_cache.h"
#include "common/event_bus.h"
#include "common/log_throttle.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "network/session_manager.h"
#include "robot/command_parser.h"
#include "service/answer_player.h"
#include "service/audio_uplink.h"
#include "service/deadline_timer.h"
#include "service/dialog_modules.h"
#include "service/dialog_settings.h"
#include "service/executor.h"
#include "service/silence_timer.h"
#include "service/turn_metrics.h"

namespace parlen::service {

class DialogController {
public:
    // event_bus must outlive the controller. The settings are the dialog's for its whole life
    // (the service reads them from its configuration: DialogSettings::fromConfig). The executor
    // runs the dialog: a threaded one in the service, a manual one in tests; the controller shuts
    // it down when it stops. Starts nothing.
    DialogController(DialogSettings settings, common::EventBus& event_bus, DialogModules modules,
                     std::shared_ptr<Executor> executor);
    // Stops, detaches whatever initialize wired, then releases the modules. Nothing of the
    // controller runs once it returns.
    ~DialogController();

    // Initializes the codec and the robot (false, with the reason on standard error, when either
    // fails), starts the event bus when it is not running, subscribes the controller's events and
    // installs its callbacks. Starts no capture, connection or dialog. Once.
    bool initialize();
    // Applies "dialog.mode", connects to the backend when an address is configured, starts wake-up
    // detection and audio capture. A second call does nothing. After stop (even one before any
    // start) it is refused with an error line: stop is final.
    void start();
    // The shutdown sequence: ends the executor (no dialog step runs afterwards, none is cut in
    // half: the one running finishes), detaches every input, disconnects and stops the robot.
    // Leaves playback, the session and the dialog state as they are. Safe to call twice; not from
    // the executor. May be called from another thread while start runs (a signal during
    // start-up): the disconnect cuts start's connect wait short, and start begins no further step.
    void stop();
    bool isRunning() const;
    // The dialog's state at this moment; any thread (for the service's status line).
    common::DialogState getDialogState() const;
    // The sound devices as their modules see them; any thread (status line, watchdog).
    common::DeviceHealth microphoneHealth() const;
    common::DeviceHealth speakerHealth() const;
    // How long the network thread has been stuck in one step; any thread (watchdog).
    uint64_t networkStalledForMs() const;

    // The dialog mode lives in the network client; it decides how an answer ends.
    void setDialogMode(network::DialogMode mode);
    network::DialogMode getDialogMode() const;

    void startAudioCapture();
    void stopAudioCapture();

    DialogController(const DialogController&) = delete;
    DialogController& operator=(const DialogController&) = delete;

private:
    friend class DialogControllerTestPeer;

    // Inputs, on the executor.
    void onWakeupDetected(const common::WakeupEvent& wakeup);
    void onSilenceTimeout();
    void onInterruptRequested();
    void onNetworkMessage(const common::NetworkMessage& message);
    void onAudioTaskComplete(uint64_t task_id, bool heard);
    void onAudioCaptured(const common::AudioPacket& packet);

    void turnTowardsSpeaker(const common::WakeupEvent& wakeup);

    // The state observer and entry actions: inside a transition, the state machine's lock held.
    void onStateChanged(common::DialogState previous, common::DialogState next, const std::string& reason);
    void returnToIdle(const std::string& reason);
    void enterAwakened();
    void enterListening();
    void enterWaitingTTS();
    void enterPlayingTTS();
    void enterExecutingControl();
    void enterInterrupted();
    void playWakeupResponse();

    // Cloud messages.
    void onFinalRecognition(const common::NetworkMessage& message);
    void onControlCommand(const common::NetworkMessage& message);
    // A control text that the dialog does not run (its state refuses commands, or it comes from
    // an old connection) still stops the robot when it holds a stop: a stop is never refused.
    void stopIfAsked(const std::vector<robot::ParsedCommand>& commands);
    void onTTSAudio(const common::NetworkMessage& message);

    // How the dialog goes on after an answer's end (AnswerPlayer::Events).
    void onAnswerPlayedOut(bool farewell);
    void onAnswerAudioTimedOut();
    void onNoAnswer();

    bool shouldUploadAudio() const;
    void uploadPacket(const common::AudioPacket& packet, const std::vector<int16_t>& samples);
    // Uploads the cached packets that hold audio captured after since_ms and were not uploaded
    // yet, and makes since_ms the point before which nothing goes up until the state changes
    // (the samples of a packet that spans it are silenced); `why` is for the log.
    void uploadCachedSince(uint64_t since_ms, const std::string& why);

    // A refusal is logged as a warning; the result says whether the dialog is now in `next`.
    bool requestTransition(common::DialogState next, const std::string& reason);
    // Posts to the executor; what arrives after the executor ended is dropped.
    void post(std::function<void()> task);
    // The detector's, network and playback callbacks; capture's callback is start's.
    void detachInputs();

    const DialogSettings settings_;
    common::EventBus& event_bus_;
    DialogModules modules_;
    std::shared_ptr<Executor> executor_;

    common::DialogStateMachine state_machine_;
    audio::AudioPacketCache audio_cache_;
    network::SessionManager session_manager_;
    robot::CommandParser command_parser_;

    // Owner's thread, and stop's when it comes from another one.
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // Held by stop and by start except in its connect wait; no callback takes it.
    std::mutex lifecycle_mutex_;

    // Executor only from here on.
    TurnMetrics turn_metrics_;
    AnswerPlayer answer_;
    AudioUplink uplink_;
    DeadlineTimer listen_timer_;
    DeadlineTimer awaken_timer_;
    DeadlineTimer control_timer_;
    SilenceTimer silence_;
    // Time stamp of the wake-up that the next AWAKENED entry answers; 0: none (a restart after an
    // interrupt from the backend).
    uint64_t wakeup_at_ms_ = 0;
    std::optional<uint64_t> last_uploaded_sequence_;
    // Where the current upload began (the answer's last sample at the speaker, the start of the
    // pre-roll): audio from before it is not sent. Cleared by any state change, and once the
    // upload is well past it.
    std::optional<uint64_t> upload_from_ms_;
    // Set at start (dialog.mode), before the backend is connected.
    std::atomic<network::DialogMode> dialog_mode_{network::DialogMode::MULTI_TURN};
    // Answer messages outside an answer: a backend may send any number of them.
    common::LogThrottle rejected_answer_log_{"[TTS Prototype1] ❌ REJECTED"};
};

}  // namespace parlen::service
