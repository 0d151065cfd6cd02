/*
 * Runs the spoken dialog as a state machine. Inputs from the wake-word detector, the microphone,
 * the backend link and the speaker are posted to one executor, whose steps ask for transitions. An
 * accepted transition calls onStateChanged, which runs the new state's entry action; several of
 * these start a timer or a guard that later asks for the next state. Captured packets go into a
 * cache and, in AWAKENED and LISTENING, on to the backend. Answers are handed to answer_, which
 * reports their end through callbacks that choose the next state. initialize installs the
 * callbacks and so comes before start; a stop is final.
 */
#include "service/dialog_controller.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "common/log_excerpt.h"
#include "common/logger.h"

namespace parlen::service {

namespace {

using common::DialogState;
using common::Event;
using common::EventPriority;
using common::EventType;
using common::NetworkMessage;
using common::PlaybackPriority;

constexpr uint64_t CACHE_MAX_AGE_MS = 30000;
// Serves both as the yaw rate of the turn and as the divisor that gives its duration, so the angle
// covered stays right when the rate is changed.
constexpr int TURN_RATE_DEGREES_PER_SECOND = 30;
const std::string SEPARATOR = "========================================";

common::Logger& logger() {
    return common::Logger::getInstance();
}

std::string nameOf(DialogState state) {
    return common::DialogStateMachine::stateToString(state);
}

// Copies the packet's bytes into 16-bit samples in the machine's byte order. The copy avoids
// reading a byte buffer through an int16_t pointer, which alignment and aliasing rules forbid. An
// odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> samplesOf(const common::AudioPacket& packet) {
    std::vector<int16_t> samples(packet.data.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), packet.data.data(), samples.size() * sizeof(int16_t));
    }
    return samples;
}

// How far back a packet may end before the point an upload begins at and still count as audio
// from before it (the speaker's sound); one stamped further back means the wall clock was set
// back, and the point no longer says anything about it.
constexpr uint64_t UPLOAD_POINT_REACH_MS = 1000;

// Replaces the samples captured before `from_ms` (the packet's clock) by silence. False when the
// whole packet lies before that point.
bool silenceBefore(uint64_t from_ms, const common::AudioPacket& packet, std::vector<int16_t>& samples) {
    // A packet's timestamp marks the end of its audio, so one stamped at or before the point holds
    // nothing from after it.
    if (packet.timestamp <= from_ms) {
        return false;
    }
    // Counts interleaved samples, not frames: 16000 Hz with two channels gives 32000 per second. A
    // channel count of 0 is taken as 1, and a rate of 0 leaves the packet as it is, since no time
    // can be worked out for its samples.
    const uint64_t per_second = static_cast<uint64_t>(packet.sample_rate) * std::max<uint8_t>(packet.channels, 1);
    if (per_second == 0) {
        return true;
    }
    // In microseconds: where the packet's audio began, and how many of its samples came before
    // the point, rounded up so that none of what came before goes out.
    const uint64_t duration_us = samples.size() * 1000000 / per_second;
    // The subtraction is capped at the timestamp itself, because an unsigned result below zero
    // would wrap to a huge start time.
    const uint64_t begin_us = packet.timestamp * 1000 - std::min(duration_us, packet.timestamp * 1000);
    if (begin_us >= from_ms * 1000) {
        return true;
    }
    // With 960 mono samples at 16000 Hz stamped 1000 and from_ms 970, the audio lasts 60000 us and
    // began at 940000 us. The 30000 us before the point hold 480 samples, so the first 480 become
    // zero and the other 480 stay. The cap at the vector's size keeps the fill inside it.
    const uint64_t before = ((from_ms * 1000 - begin_us) * per_second + 999999) / 1000000;
    std::fill_n(samples.begin(), std::min<uint64_t>(before, samples.size()), int16_t{0});
    return true;
}

std::string millisecondsText(std::chrono::milliseconds duration) {
    return std::to_string(duration.count());
}

// Beyond the longer of the pre-roll and the idle time that ends an answer without end marker (the
// audio since the answer's last sample is uploaded once that time has passed), the cache must
// cover the dialog's own delays between the event and the upload.
constexpr uint64_t CACHE_SLACK_MS = 1000;

// Gives the number of packets the cache must hold to reach back far enough, and at least the
// configured size. The packet length is rounded down, which makes the count err on the large side,
// and is at least 1 ms so that the division below is defined.
uint64_t cacheCapacity(const DialogSettings& settings) {
    const uint64_t rate = settings.sample_rate;
    const uint64_t packet_ms = std::max<uint64_t>(1, CAPTURE_FRAMES_PER_PACKET * 1000 / std::max<uint64_t>(rate, 1));
    const uint64_t longest_ms =
        std::max(settings.preroll_ms, static_cast<uint64_t>(settings.answer.idle_timeout.count()));
    // For example, with a pre-roll of 300 ms, an idle time of 500 ms and packets of 40 ms, the
    // reach is 500 + 1000 = 1500 ms. Rounded up, (1500 + 39) / 40 gives 38 packets, where 37 would
    // cover 1480 ms and fall short.
    const uint64_t reach_ms = longest_ms + CACHE_SLACK_MS;
    return std::max(settings.max_cache_size, (reach_ms + packet_ms - 1) / packet_ms);
}

}  // namespace

// The parameters settings, modules and executor are moved from at the start, so the later
// initializers read the members settings_, modules_ and executor_ instead. The lambdas given to
// answer_ and silence_ capture this; they are run later by the executor and must not be called
// while construction is still going on.
DialogController::DialogController(DialogSettings settings, common::EventBus& event_bus, DialogModules modules,
                                   std::shared_ptr<Executor> executor)
    : settings_(std::move(settings)),
      event_bus_(event_bus),
      modules_(std::move(modules)),
      executor_(std::move(executor)),
      state_machine_(DialogState::IDLE),
      audio_cache_(cacheCapacity(settings_), CACHE_MAX_AGE_MS),
      session_manager_(event_bus),
      command_parser_(settings_.max_motion_duration),
      turn_metrics_(modules_.metrics ? modules_.metrics : FleetMetrics::standalone(), *executor_,
                    modules_.turn_record_sink, modules_.state_record_sink),
      answer_(AnswerPlayer::Ports{*modules_.playback, *modules_.network, session_manager_, state_machine_, *executor_,
                                  modules_.open_answer_decoder},
              settings_.answer,
              AnswerPlayer::Events{[this](bool farewell) { onAnswerPlayedOut(farewell); },
                                   [this] { onAnswerAudioTimedOut(); }, [this] { onNoAnswer(); },
                                   [this](const std::string& word) {
                                       turn_metrics_.onClientState(word, modules_.playback->playedOutAtMs());
                                   }}),
      uplink_(*modules_.processor, *modules_.network),
      listen_timer_(*executor_),
      awaken_timer_(*executor_),
      control_timer_(*executor_),
      silence_(*executor_, settings_.silence_timeout, [this] { onSilenceTimeout(); }) {
    // Registered in the body, when every member exists, because the entry actions reach into
    // nearly all of them. From here on an accepted transition runs onStateChanged before
    // requestTransition returns.
    state_machine_.registerCallback([this](DialogState previous, DialogState next, const std::string& reason) {
        onStateChanged(previous, next, reason);
    });
    const uint64_t capacity = cacheCapacity(settings_);
    if (capacity > settings_.max_cache_size) {
        logger().info("[Cache] dialog.max_cache_size (" + std::to_string(settings_.max_cache_size) +
                      ") cannot reach back over the pre-roll and the answer's idle time; the cache keeps " +
                      std::to_string(capacity) + " packets");
    }
}

// After a full stop the shutdown and the detaching below merely repeat what was done. They matter
// for a controller that was initialized but not started: its modules still hold callbacks that
// capture this, and its executor could still run a posted step.
DialogController::~DialogController() {
    stop();
    // stop() does nothing when the controller never ran.
    executor_->shutdown();
    detachInputs();
}

// Prepares the codec and the robot first and installs the callbacks last. A false return therefore
// leaves no callback behind that points to this controller, though the event bus may have been
// started. Each callback only copies its input and posts it, so dialog state is touched by the
// executor's steps and not by the modules' threads.
bool DialogController::initialize() {
    std::cout << "Initializing DialogController..." << std::endl;
    std::cout << "[Init] EventBus address: " << static_cast<const void*>(&event_bus_) << std::endl;
    if (!event_bus_.isRunning()) {
        event_bus_.start();
        std::cout << "[Init] EventBus worker thread started" << std::endl;
    }

    if (!modules_.processor->initialize()) {
        std::cerr << "Failed to initialize audio processor" << std::endl;
        return false;
    }
    if (!modules_.robot->initialize(settings_.robot_motion_host, settings_.robot_perception_host)) {
        std::cerr << "Failed to initialize motion controller" << std::endl;
        return false;
    }

    // Called on the detector's thread, which must not be held: the wake-up is posted.
    modules_.wakeword_detector->setWakeupCallback(
        [this](const common::WakeupEvent& wakeup) { post([this, wakeup] { onWakeupDetected(wakeup); }); });
    modules_.network->setMessageCallback(
        [this](const NetworkMessage& message) { post([this, message] { onNetworkMessage(message); }); });
    modules_.network->setConnectionCallback([this](bool connected) {
        post([this, connected] {
            turn_metrics_.onBackendLink(connected);
            // A new link may lead to a backend that behaves differently, so the player forgets
            // whether end markers were seen. Losing the link changes no dialog state here; it is
            // only noted in the metrics.
            if (connected) {
                answer_.onLinkOpened();
            }
        });
    });
    modules_.playback->setPlaybackCompleteCallback(
        [this](uint64_t task_id, bool heard) { post([this, task_id, heard] { onAudioTaskComplete(task_id, heard); }); });

    std::cout << "DialogController initialized successfully" << std::endl;
    return true;
}

// Runs in three parts: claim the running flag under the lock, connect without the lock, then start
// the detector and the microphone under the lock again. A failed connect or capture start is a
// warning, and the controller keeps running without that part.
void DialogController::start() {
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
        if (stop_requested_) {
            logger().error("[DialogController] Cannot start: the controller was stopped, and a stop is final");
            std::cerr << "Cannot start: the dialog controller was stopped" << std::endl;
            return;
        }
        // Set before the connect, because the handlers drop their input while running_ is false,
        // and the backend can send its first messages while start is still at work. A second start
        // finds the flag set and leaves.
        if (running_.exchange(true)) {
            return;
        }
    }
    std::cout << "Starting DialogController..." << std::endl;

    const std::string& mode = settings_.mode;
    if (mode == "single_turn") {
        setDialogMode(network::DialogMode::SINGLE_TURN);
    } else {
        if (mode != "multi_turn") {
            logger().warn("[DialogController] Unknown dialog.mode '" + mode + "', using multi_turn");
        }
        // The mode is passed to the network client here, ahead of the connect. An unknown mode
        // word ends up in this branch as well, after a warning.
        setDialogMode(network::DialogMode::MULTI_TURN);
    }

    const std::string& url = settings_.backend_url;
    if (url.empty()) {
        std::cerr << "Warning: WebSocket URL is empty, audio upload disabled" << std::endl;
    } else if (stop_requested_) {
        // A stop's disconnect that came before the connect could not cut its wait short.
        std::cout << "DialogController start-up cut short by stop" << std::endl;
        return;
    } else {
        std::cout << "Connecting to WebSocket: " << url << std::endl;
        if (modules_.network->connect(url)) {
            std::cout << "WebSocket connected successfully" << std::endl;
        } else {
            std::cerr << "Warning: Failed to connect to WebSocket" << std::endl;
        }
    }

    // The connect wait above runs without the lock, so that a stop can cut it short; from here on
    // start holds it, and a stop that came meanwhile has stopped or will stop all that follows.
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (stop_requested_) {
        std::cout << "DialogController start-up cut short by stop" << std::endl;
        return;
    }
    modules_.wakeword_detector->start();

    // The callback is in place before the capture starts, so the first packets are not lost. Each
    // packet is copied into the posted task, because the caller's reference need not outlive the
    // call.
    modules_.capture->setAudioCallback(
        [this](const common::AudioPacket& packet) { post([this, packet] { onAudioCaptured(packet); }); });
    std::cout << "Starting audio capture..." << std::endl;
    if (modules_.capture->start()) {
        std::cout << "Audio capture started successfully" << std::endl;
    } else {
        std::cerr << "Warning: Failed to start audio capture" << std::endl;
    }
    std::cout << "DialogController started" << std::endl;
}

// Ends the dialog in a fixed order: the executor, the inputs, the link, the robot. Called before
// start it does no more than set stop_requested_, and that alone makes a later start refuse.
// Callable from outside the executor; it waits for a start that holds the lock.
void DialogController::stop() {
    // Before the lock, which a start in its later steps holds: it then begins no further step.
    stop_requested_ = true;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // The exchange lets just one stop carry out the sequence; a repeated one, or one for a
    // controller that was not started, returns here.
    if (!running_.exchange(false)) {
        return;
    }
    logger().info("Stopping DialogController...");
    std::cout << "Stopping DialogController..." << std::endl;
    logger().info("[Stop] Beginning graceful shutdown sequence");
    // The executor first: the step running now finishes, the rest (queued inputs, every delayed
    // transition and timer) is dropped, so nothing below can be undone by a dialog step.
    executor_->shutdown();

    logger().debug("[Stop] Step 1: Stopping audio capture");
    modules_.capture->stop();
    logger().debug("[Stop] Step 2: Clearing audio callback");
    modules_.capture->setAudioCallback({});

    logger().debug("[Stop] Step 3: Stopping wakeword detector and VAD");
    modules_.wakeword_detector->stop();
    modules_.wakeword_detector->setWakeupCallback({});

    logger().debug("[Stop] Step 4: Unsubscribing from events");
    logger().debug("[Stop] Step 4.5: Clearing EventBus queue");
    event_bus_.clearQueue();

    logger().debug("[Stop] Step 5: Clearing network message callback");
    // The callbacks go before the disconnect, so the closing of the link is not reported back to a
    // controller that is shutting down.
    modules_.network->setMessageCallback({});
    modules_.network->setConnectionCallback({});
    modules_.playback->setPlaybackCompleteCallback({});
    logger().debug("[Stop] Step 6: Disconnecting WebSocket");
    modules_.network->disconnect();
    logger().debug("[Stop] Step 6.5: Stopping the robot");
    modules_.robot->shutdown();

    // Steps 7 to 9 happened with the executor's end above; their lines keep the sequence's log.
    logger().debug("[Stop] Step 7: Setting shutdown flag for delayed threads");
    logger().debug("[Stop] Step 8: Cancelling playback timeout");
    logger().debug("[Stop] Step 9: Queue idle timer cancellation signal already sent");
    logger().info("[Stop] DialogController stopped gracefully");
    std::cout << "DialogController stopped" << std::endl;
}

// Removes the callbacks that initialize installed. The capture callback is not among them: start
// alone sets it, while running_ is true, and the stop that follows clears it.
void DialogController::detachInputs() {
    modules_.wakeword_detector->setWakeupCallback({});
    modules_.network->setMessageCallback({});
    modules_.network->setConnectionCallback({});
    modules_.playback->setPlaybackCompleteCallback({});
}

bool DialogController::isRunning() const {
    return running_;
}

common::DialogState DialogController::getDialogState() const {
    return state_machine_.getCurrentState();
}

common::DeviceHealth DialogController::microphoneHealth() const {
    return modules_.capture->deviceHealth();
}

common::DeviceHealth DialogController::speakerHealth() const {
    return modules_.playback->deviceHealth();
}

uint64_t DialogController::networkStalledForMs() const {
    return modules_.network->networkStalledForMs();
}

// Keeps two copies of the mode in step: dialog_mode_, which decides how recognised text and the
// end of an answer are handled here, and the network client's own. Change the mode through this
// method, not through the field.
void DialogController::setDialogMode(network::DialogMode mode) {
    dialog_mode_ = mode;
    modules_.network->setDialogMode(mode);
    logger().info(std::string("[DialogController] Dialog mode set to: ") +
                  (mode == network::DialogMode::SINGLE_TURN ? "SINGLE_TURN" : "MULTI_TURN"));
}

network::DialogMode DialogController::getDialogMode() const {
    return dialog_mode_;
}

// A microphone that already captures is left alone. Whether the start succeeded is not returned;
// isCapturing on the module tells. Packets reach the dialog once start has installed the capture
// callback.
void DialogController::startAudioCapture() {
    if (!modules_.capture->isCapturing()) {
        modules_.capture->start();
    }
}

void DialogController::stopAudioCapture() {
    modules_.capture->stop();
}

void DialogController::post(std::function<void()> task) {
    executor_->post(std::move(task));
}

// The one way this class changes state. When it returns true, the entry action of the new state
// has already run, so callers can build on its effects, such as an opened answer. When it returns
// false the state is unchanged, and callers must skip what depends on the new one. The old state
// is read first because the refusal text names it.
bool DialogController::requestTransition(DialogState next, const std::string& reason) {
    const DialogState from = state_machine_.getCurrentState();
    if (state_machine_.transition(next, reason)) {
        return true;
    }
    logger().warn("[State] Transition refused, state unchanged: " + common::DialogStateMachine::refusalText(from, next));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Wake-up and interruption

void DialogController::onWakeupDetected(const common::WakeupEvent& wakeup) {
    logger().debug("[Event] WAKEUP_DETECTED callback triggered!");
    if (!running_) {
        logger().debug("[Event] Ignoring wakeup event during shutdown");
        return;
    }
    logger().info("[Event] Wakeup detected! Processing wakeup event...");
    turn_metrics_.onWakeup(state_machine_.getCurrentState());

    // Kept until the next entry to AWAKENED, which takes it as the reference for the pre-roll. It
    // survives the stay in INTERRUPTED, where the entry to AWAKENED comes later from a timer. A
    // time of zero or less is stored as 0, which means no pre-roll.
    wakeup_at_ms_ = wakeup.timestamp > 0 ? static_cast<uint64_t>(wakeup.timestamp) : 0;
    turnTowardsSpeaker(wakeup);

    const DialogState state = state_machine_.getCurrentState();
    const std::string state_name = nameOf(state);
    logger().debug("[State] Current state: " + state_name);

    switch (state) {
        case DialogState::WAITING_TTS:
        case DialogState::PLAYING_TTS:
            logger().info("[Interrupt] ⚠️ Detected wakeup during TTS, interrupting immediately");
            logger().info("[State] Transitioning from " + state_name + " to INTERRUPTED");
            // The entry stops playback, clears the queue and moves on to AWAKENED on its own timer.
            requestTransition(DialogState::INTERRUPTED, "wakeup_interrupt");
            break;
        case DialogState::INTERRUPTED:
            logger().info("[Wakeup] Detected wakeup during INTERRUPTED, directly transitioning to AWAKENED");
            // The entry to INTERRUPTED has already stopped the playback and ended the session, so
            // nothing is left to tidy up and the second wake-up need not sit out the delay.
            requestTransition(DialogState::AWAKENED, "wakeup_during_interrupt");
            break;
        case DialogState::LISTENING:
            logger().info("[Wakeup] Detected wakeup during " + state_name + ", will restart wake process");
            logger().debug("[DIAG] About to transition from " + state_name + " to IDLE");
            logger().info("[State] Transitioning from " + state_name + " to IDLE (for restart)");
            // Two transitions in one executor step, so no input is handled in the IDLE between
            // them. Passing through IDLE stops the silence monitor and empties the cache before
            // the new session begins.
            requestTransition(DialogState::IDLE, "wakeup_restart");
            logger().debug("[DIAG] Transition to IDLE completed");
            logger().debug("[DIAG] About to transition from IDLE to AWAKENED");
            logger().info("[State] Transitioning from IDLE to AWAKENED");
            requestTransition(DialogState::AWAKENED, "wakeup");
            logger().debug("[DIAG] Transition to AWAKENED completed");
            logger().info("[DIAG] onWakeupDetected() completed successfully for LISTENING/PROCESSING state");
            break;
        case DialogState::AWAKENED:
        case DialogState::EXECUTING_CONTROL:
            logger().info("[State] Transitioning from " + state_name + " to IDLE (for restart)");
            requestTransition(DialogState::IDLE, "wakeup_restart");
            logger().info("[State] Transitioning from IDLE to AWAKENED");
            requestTransition(DialogState::AWAKENED, "wakeup");
            break;
        case DialogState::IDLE:
            logger().info("[State] Transitioning from IDLE to AWAKENED (wakeup)");
            requestTransition(DialogState::AWAKENED, "wakeup");
            break;
    }
}

// Works out a turn from the wake-up angle and queues it as one motion command. A refused command
// is logged and the wake-up goes on without the turn.
void DialogController::turnTowardsSpeaker(const common::WakeupEvent& wakeup) {
    logger().debug("[Robot] Processing wakeup with angle: " + std::to_string(wakeup.angle) +
                   ", beam: " + std::to_string(wakeup.beam));
    // The angle comes from the board; converting a value outside the int range is undefined.
    if (!std::isfinite(wakeup.angle) || std::fabs(wakeup.angle) >= 1.0e6) {
        logger().warn("[Robot] Ignoring wakeup angle out of range: " + std::to_string(wakeup.angle));
        return;
    }
    // The fraction is cut off towards zero, so 90.7 counts as 90. The range check above makes this
    // conversion defined.
    const int angle = static_cast<int>(wakeup.angle);
    const int offset = settings_.mic_angle_offset;
    // Bearing of the speaker relative to the robot's front, positive to the left; the robot turns
    // by half of it.
    const int64_t bearing = ((static_cast<int64_t>(angle) - offset + 540) % 360) - 180;
    const int64_t turn = bearing / 2;
    // Halving cuts towards zero, so bearings from -1 to 1 degree give no turn and no command is
    // queued.
    if (turn == 0) {
        return;
    }
    common::MotionCommand command;
    command.yaw = turn > 0 ? static_cast<float>(TURN_RATE_DEGREES_PER_SECOND)
                           : -static_cast<float>(TURN_RATE_DEGREES_PER_SECOND);
    const int64_t degrees = turn > 0 ? turn : -turn;
    // Time is angle over rate: 45 degrees at 30 per second take 1500 ms, and 5 degrees take 166 ms
    // after the fraction is dropped. The sign lives in the yaw, so the duration is worked out from
    // the absolute value.
    command.duration_ms = static_cast<uint32_t>(static_cast<float>(degrees) /
                                                static_cast<float>(TURN_RATE_DEGREES_PER_SECOND) * 1000.0f);
    if (turn > 0) {
        logger().debug("[Robot] Turning left: " + std::to_string(degrees) + " degrees");
    } else {
        logger().debug("[Robot] Turning right: " + std::to_string(degrees) + " degrees");
    }
    if (!modules_.robot->executeMotion(command)) {
        logger().warn("[Robot] Turn towards the speaker refused: the robot's command queue is full");
    }
}

// Cuts off the running answer and prepares a new turn: the player owes nothing more, the speaker
// falls silent, the session ends and the cache is emptied. The dialog then stays here for a
// configured delay before it moves to AWAKENED. onStateChanged closes the answer afterwards, once
// this method has returned.
void DialogController::enterInterrupted() {
    logger().info("[State Prototype1] " + SEPARATOR);
    logger().info("[State Prototype1] Entering INTERRUPTED state (Wakeup Interrupt)");
    logger().info("[State Prototype1] " + SEPARATOR);

    // No "speak_finish" is owed for an interrupted answer, and its end is not awaited.
    answer_.forget();
    answer_.cancelIdleTimer();

    if (silence_.isRunning()) {
        logger().debug("[VAD] Stopping VAD in INTERRUPTED state");
        silence_.stop();
    }

    logger().debug("[State Prototype1] Step 1: Ensuring playback stopped and queue cleared");
    // Stopping ends what sounds now and clearing drops what still waits; without the second step
    // the next queued piece of the old answer could follow.
    if (modules_.playback->isPlaying()) {
        logger().warn("[State Prototype1] Audio still playing (defensive), stopping now");
        modules_.playback->stop();
    }
    modules_.playback->clearQueue();
    logger().info("[State Prototype1] ✅ Playback stopped, queue cleared");

    // Ended here because the AWAKENED entry starts a new session for the next turn.
    if (session_manager_.isSessionActive()) {
        logger().info("[Session Prototype1] Ending interrupted session");
        session_manager_.endSession("interrupted");
    }

    logger().debug("[State Prototype1] Step 2: Clearing audio packet cache");
    // Packets have been cached all through the answer. Dropping them keeps that audio out of the
    // pre-roll that the entry to AWAKENED may upload; what is captured from now on is cached
    // again.
    audio_cache_.clear();
    logger().info("[State Prototype1] ✅ Audio cache cleared");

    logger().info("[State] >>> Scheduling transition from INTERRUPTED to AWAKENED <<<");
    awaken_timer_.start(settings_.timing.awaken_after_interrupt, [this] {
        logger().info("[State] Executing delayed transition to AWAKENED after interrupt");
        requestTransition(DialogState::AWAKENED, "restart_after_interrupt");
    });
}

// The backend's request to interrupt takes the same path as a wake-up during an answer. No wake-up
// time is noted for it, so the AWAKENED state that follows begins its upload without a pre-roll.
void DialogController::onInterruptRequested() {
    if (!running_) {
        logger().debug("[Event] Ignoring interrupt request during shutdown");
        return;
    }
    std::cout << "Interrupt requested" << std::endl;
    // Refused outside WAITING_TTS and PLAYING_TTS; the refusal ends the handler here.
    // The entry stops playback, clears the queue and ends the session.
    requestTransition(DialogState::INTERRUPTED, "user_interrupt");
}

// ---------------------------------------------------------------------------------------------
// State entry actions (inside a transition)

void DialogController::onStateChanged(DialogState previous, DialogState next, const std::string& reason) {
    // The point belongs to the upload of the state being left. If it stayed, it could silence or
    // hold back packets of the next upload.
    upload_from_ms_.reset();
    turn_metrics_.onStateChanged(previous, next, reason);
    logger().info("[State] " + SEPARATOR);
    logger().info("[State] State changed: " + nameOf(previous) + " -> " + nameOf(next) + " (reason: " + reason + ")");
    logger().info("[State] " + SEPARATOR);

    switch (next) {
        case DialogState::IDLE:
            returnToIdle(reason);
            break;
        case DialogState::AWAKENED:
            logger().debug("[State] Calling enterAwakened()...");
            enterAwakened();
            logger().debug("[State] enterAwakened() completed");
            break;
        case DialogState::LISTENING:
            logger().debug("[State] Calling enterListening()...");
            enterListening();
            logger().debug("[State] enterListening() completed");
            break;
        case DialogState::WAITING_TTS:
            logger().debug("[State] Calling enterWaitingTTS()...");
            enterWaitingTTS();
            logger().debug("[State] enterWaitingTTS() completed");
            break;
        case DialogState::PLAYING_TTS:
            enterPlayingTTS();
            break;
        case DialogState::EXECUTING_CONTROL:
            enterExecutingControl();
            break;
        case DialogState::INTERRUPTED:
            enterInterrupted();
            break;
    }
    // An answer, or the wait for one, lasts only as long as these two states.
    if (next != DialogState::PLAYING_TTS && next != DialogState::WAITING_TTS) {
        // Comes after the entry action, so that forget(), called on the way to IDLE or
        // INTERRUPTED, has already cancelled what was owed for the answer.
        answer_.close();
    }
    // The pre-roll: the upload of a wake-up begins with audio from before it, though never with
    // any that was captured while something still played.
    if (next == DialogState::AWAKENED) {
        // Taking the time and setting it to 0 in one go ensures that one wake-up yields at most
        // one pre-roll.
        const uint64_t wakeup_at = std::exchange(wakeup_at_ms_, 0);
        if (settings_.preroll_ms > 0 && wakeup_at > 0) {
            // For a wake-up at 10000 with a pre-roll of 300, the upload would begin at 9700; if
            // the speaker fell silent at 9850, it begins at 9850. A wake-up time smaller than the
            // pre-roll gives 0 instead of wrapping below zero.
            const uint64_t since = std::max(wakeup_at > settings_.preroll_ms ? wakeup_at - settings_.preroll_ms : 0,
                                            modules_.playback->playedOutAtMs());
            uploadCachedSince(since, "Pre-roll of " + std::to_string(settings_.preroll_ms) + "ms before the wake-up");
        }
    }
}

// Puts the device back to rest. The session is not ended here: callers that want it ended do so
// before the transition, with their own reason. The playback queue is left alone, so a prompt
// queued just before the transition is not removed by it.
void DialogController::returnToIdle(const std::string& reason) {
    logger().info("[State] Entered IDLE state - cleaning up (reason: " + reason + ")");
    answer_.forget();

    if (silence_.isRunning()) {
        logger().debug("[State] Stopping VAD (still running)");
        silence_.stop();
    } else {
        logger().debug("[State] VAD already stopped (likely due to timeout)");
    }

    // The goodbye belongs to a dialog that ended through silence. Other ways to IDLE, such as a
    // farewell, a missing answer or the restart after a wake-up, pass another reason and play
    // nothing here.
    if (reason == "silence_timeout") {
        const std::string& bye_prompt = settings_.bye_prompt;
        if (!bye_prompt.empty()) {
            logger().debug("[Timeout] Playing bye prompt: " + bye_prompt);
            modules_.playback->playFile(bye_prompt, PlaybackPriority::HIGH);
        }
    }

    modules_.robot->setEmoji(settings_.emoji_normal);
    // Audio of the finished dialog must not turn up in the next pre-roll. Packets captured while
    // idle are cached anew, and they are what the next wake-up draws on.
    audio_cache_.clear();
    logger().debug("[State] TTS state queue cleared and flags reset");
    logger().info("[State] IDLE state setup completed, ready for next wakeup");
}

// Acknowledges the wake-up and opens the session, then lets a timer lead on to LISTENING.
// Uploading is already on in this state, so words spoken right after the wake word are not held
// back until LISTENING. The silence monitor is stopped and starts again in LISTENING, so this
// phase does not count as silence.
void DialogController::enterAwakened() {
    logger().info("[State] Entering AWAKENED state");
    logger().debug("[State] Playing wakeup response and setting emoji");

    logger().debug("[DIAG] Step 1: Checking VAD status");
    if (silence_.isRunning()) {
        logger().debug("[VAD] Stopping VAD in AWAKENED state");
        silence_.stop();
    }
    logger().debug("[DIAG] Step 1 completed: VAD checked/stopped");

    logger().debug("[DIAG] Step 2: Playing wakeup response");
    playWakeupResponse();
    logger().debug("[DIAG] Step 2 completed: Wakeup response played");

    logger().debug("[DIAG] Step 3: Starting new session");
    logger().debug("[Session] Starting new session");
    // Must happen before onStateChanged uploads the pre-roll, because each uploaded packet is
    // tagged with the current session id.
    session_manager_.startSession();
    logger().debug("[DIAG] Step 3 completed: Session started");

    logger().debug("[DIAG] Step 4: Scheduling the delayed transition");
    logger().info("[State] >>> Scheduling transition from AWAKENED to LISTENING <<<");
    // Starting the timer again replaces a run that still waits, so a second wake-up in AWAKENED
    // begins the full delay anew and does not lead to two transitions.
    listen_timer_.start(settings_.timing.listen_after_wakeup, [this] {
        logger().info("[State] Executing delayed transition to LISTENING");
        requestTransition(DialogState::LISTENING, "ready_to_listen");
    });
    logger().debug("[DIAG] Step 4 completed: delayed transition scheduled in " +
                   millisecondsText(settings_.timing.listen_after_wakeup) + "ms");
    logger().debug("[DIAG] enterAwakened() function completed successfully");
}

void DialogController::playWakeupResponse() {
    const std::vector<std::string>& responses = settings_.wakeup_responses;
    if (!responses.empty()) {
        modules_.playback->playFile(responses.front(), PlaybackPriority::HIGH);
    }
}

// Begins a phase of listening to the user: the display changes, waiting playback is dropped and
// the silence time starts from zero. Uploading needs no switch here, since shouldUploadAudio goes
// by the state alone.
void DialogController::enterListening() {
    logger().info("[State Prototype1] " + SEPARATOR);
    logger().info("[State Prototype1] Entering LISTENING state - audio upload to cloud ENABLED");
    logger().info("[State Prototype1] " + SEPARATOR);

    modules_.robot->setEmoji(settings_.emoji_listening);

    logger().debug("[State Prototype1] Step 1: Clearing TTS playback queue (if any)");
    // Whatever still waited to play would sound while the user's speech is being captured and
    // uploaded.
    modules_.playback->clearQueue();
    logger().info("[State Prototype1] ✅ Playback queue cleared - only user audio will be processed");

    // The monitor is still running when the dialog returns from EXECUTING_CONTROL, whose entry
    // does not stop it; it is then given a fresh timeout. Coming from AWAKENED or PLAYING_TTS it
    // was stopped and is started. In both cases the user gets the whole silence time.
    if (silence_.isRunning()) {
        logger().debug("[VAD] VAD already running, reset timeout for new listening session");
        silence_.resetTimeout();
    } else {
        logger().debug("[VAD] VAD started for listening session");
        silence_.start();
    }

    logger().debug("[State] LISTENING mode active, audio streaming already started in AWAKENED state");
    const uint64_t cached = audio_cache_.size();
    if (cached > 0) {
        logger().debug("[Cache Info] Current cache has " + std::to_string(cached) +
                       " packets (kept for context, already uploaded in AWAKENED)");
    }
    logger().info("[State] Current state after enterListening: " + nameOf(state_machine_.getCurrentState()));
    logger().info(std::string("[State] Audio capture running: ") +
                  (modules_.capture->isCapturing() ? "YES" : "NO"));
}

// Used by single-turn dialogs between the recognised question and the answer. The silence monitor
// is stopped because the user is expected to be quiet now; the guard that expect() arms bounds the
// wait instead and leads to onNoAnswer. Packets still go into the cache but are no longer
// uploaded.
void DialogController::enterWaitingTTS() {
    if (silence_.isRunning()) {
        logger().debug("[VAD] Stopping VAD in WAITING_TTS state (no silence timeout while the answer is awaited)");
        silence_.stop();
    }
    logger().info("[State] Entered WAITING_TTS state");
    logger().info("[State] Microphone: STILL CAPTURING (for VAD), but STOPPED UPLOADING to cloud");
    logger().info("[State] Waiting for TTS response from cloud");
    answer_.expect();
}

void DialogController::enterPlayingTTS() {
    logger().info("[State] Entered PLAYING_TTS state");
    modules_.robot->setEmoji(settings_.emoji_speaking);
    if (silence_.isRunning()) {
        logger().debug("[VAD] Stopping VAD in PLAYING_TTS state");
        silence_.stop();
    }
    // Creates the decoder and arms the guard for this answer. It runs inside the transition, so
    // onTTSAudio can pass on the text of the "start" as soon as requestTransition returns.
    answer_.open();
}

// Has little to do because onControlCommand queues the commands itself after the transition and
// starts the timer that leads back to LISTENING. The silence monitor is not stopped here, so a
// silence timeout can still end the dialog in this state.
void DialogController::enterExecutingControl() {
    logger().info("[State] Entered EXECUTING_CONTROL state");
}

// Ends a dialog in which the user has said nothing for the configured time. The prompt is queued
// and the session ended before the transition, whose entry action then adds the goodbye, going by
// the reason "silence_timeout". The reason word is therefore part of the logic and not just log
// text.
void DialogController::onSilenceTimeout() {
    if (!running_) {
        logger().debug("[Event] Ignoring silence timeout during shutdown");
        return;
    }
    logger().info("[Event] Silence timeout detected");

    const DialogState state = state_machine_.getCurrentState();
    // Neither state has a dialog that could time out, and acting here would play a prompt to
    // nobody or cut short the restart after an interruption.
    if (state == DialogState::IDLE || state == DialogState::INTERRUPTED) {
        logger().warn("[Event] Ignoring silence timeout in state: " + nameOf(state) + " (not in dialog)");
        return;
    }
    logger().info("[Event] Processing silence timeout, ending session");
    std::cout << "Silence timeout, ending session" << std::endl;

    const std::string& prompt = settings_.silence_timeout_prompt;
    if (!prompt.empty()) {
        logger().debug("[Timeout] Playing silence timeout prompt: " + prompt);
        modules_.playback->playFile(prompt, PlaybackPriority::HIGH);
    }
    if (session_manager_.isSessionActive()) {
        logger().debug("[Session] Ending session due to silence timeout");
        session_manager_.endSession("silence_timeout");
    }
    logger().info("[State] Transitioning to IDLE due to silence timeout");
    requestTransition(DialogState::IDLE, "silence_timeout");
}

// ---------------------------------------------------------------------------------------------
// Cloud messages

void DialogController::onNetworkMessage(const NetworkMessage& message) {
    if (!running_) {
        logger().debug("[Network] Ignoring message during shutdown");
        return;
    }
    switch (message.type) {
        case common::MessageType::ASR:
            std::cout << "ASR (final): " << common::excerpt(message.text) << std::endl;
            turn_metrics_.onFinalAsr();
            onFinalRecognition(message);
            break;
        case common::MessageType::CONTROL:
            std::cout << "ASR (final): " << common::excerpt(message.text) << std::endl;
            onControlCommand(message);
            break;
        case common::MessageType::TTS:
            onTTSAudio(message);
            break;
        case common::MessageType::STT:
            std::cout << "STT (realtime): " << common::excerpt(message.text) << std::endl;
            break;
        case common::MessageType::INTERRUPT:
            onInterruptRequested();
            break;
        case common::MessageType::SESSION_START:
            // The backend's explicit announcement replaces the session id whatever it was.
            // Elsewhere an id is taken from a message only while the placeholder still stands.
            session_manager_.setSessionId(message.session_id);
            std::cout << "[Network] Received WebSocket session_id from backend: "
                      << common::excerpt(message.session_id) << " (for LLM context management)" << std::endl;
            break;
        default:
            break;
    }
}

// The user's question is recognised: in single-turn mode the microphone's upload ends and the
// answer is awaited; in multi-turn mode the text is taken as a control text, as the backend's
// own recognition may hold a command.
void DialogController::onFinalRecognition(const NetworkMessage& message) {
    if (dialog_mode_ != network::DialogMode::SINGLE_TURN) {
        onControlCommand(message);
        return;
    }
    logger().info("[WebSocket] Single-turn ASR complete, notifying upper layer to close microphone");
    std::cout << "[WebSocket] Single-turn mode: ASR received, will close microphone" << std::endl;
    logger().info("[SingleTurn] ASR complete, transitioning to WAITING_TTS");
    // The placeholder stands until the backend has named the session. Once it has, an id in a
    // later message does not replace it here.
    if (!message.session_id.empty() &&
        session_manager_.getCurrentSessionId() == network::SessionManager::PENDING_SESSION_ID) {
        logger().info("[Session] Received WebSocket session_id from backend: " +
                      common::excerpt(message.session_id));
        session_manager_.setSessionId(message.session_id);
    }
    // If the state does not allow it, for instance because the dialog has ended meanwhile, the
    // text has no further effect.
    requestTransition(DialogState::WAITING_TTS, "asr_complete");
}

// Turns a text into robot commands and queues them. It first settles which session the text
// belongs to, then parses it, then needs the transition to EXECUTING_CONTROL to succeed before
// anything runs. A stop is the exception: it is carried out even when the session or the state
// rules out the rest. In multi-turn mode each final recognition comes through here, so a text
// without commands is an ordinary case.
void DialogController::onControlCommand(const NetworkMessage& message) {
    logger().info("[Control] Received command: " + common::excerpt(message.text));

    std::string current = session_manager_.getCurrentSessionId();
    if (!message.session_id.empty() && current == network::SessionManager::PENDING_SESSION_ID) {
        logger().info("[Session] Received WebSocket session_id from backend: " +
                      common::excerpt(message.session_id));
        session_manager_.setSessionId(message.session_id);
        // The local copy follows the change, so that the message that brought the id passes the
        // comparison below.
        current = message.session_id;
    }
    size_t refused_items = 0;
    // Parsed before the session is checked, because even a text from an older connection may hold
    // a stop that has to be obeyed.
    const auto commands = command_parser_.parse(message.text, &refused_items);
    turn_metrics_.onMotionsRefused(refused_items);
    // Texts are turned away only when both ids are known and differ. A message without an id is
    // accepted as belonging to the current session.
    if (!message.session_id.empty() && !current.empty() && message.session_id != current) {
        logger().warn("[Control] Ignoring command from old WebSocket connection: " +
                      common::excerpt(message.session_id) + " (current: " + common::excerpt(current) + ")");
        stopIfAsked(commands);
        return;
    }
    if (commands.empty()) {
        // Tells two kinds of empty result apart: items that looked like commands but were refused
        // count as a failed control text, while plain speech counts as nothing.
        if (refused_items > 0) {
            turn_metrics_.onControlText(false);
        }
        logger().warn("[Control] No valid commands parsed from: " + common::excerpt(message.text));
        return;
    }

    // Refused outside LISTENING: then no command runs but a stop.
    if (!requestTransition(DialogState::EXECUTING_CONTROL, "control_command")) {
        turn_metrics_.onControlText(false);
        stopIfAsked(commands);
        return;
    }
    turn_metrics_.onControlText(true);

    const std::string& prompt = settings_.command_execution_prompt;
    if (!prompt.empty()) {
        logger().debug("[Control] Playing command execution prompt: " + prompt);
        modules_.playback->playFile(prompt, PlaybackPriority::HIGH);
    }

    size_t refused = 0;
    // The commands are independent: a refused one does not keep the later ones from being tried.
    // If the second of three is refused, the warning below reads "1 of 3 commands refused".
    for (const auto& command : commands) {
        bool queued = true;
        switch (command.type) {
            case robot::CommandType::MOTION:
                logger().debug("[Control] Executing motion command");
                queued = modules_.robot->executeMotion(command.motion);
                turn_metrics_.onMotion(queued);
                break;
            case robot::CommandType::ACTION:
                logger().debug("[Control] Executing action: " + command.action);
                queued = modules_.robot->executeAction(command.action);
                turn_metrics_.onMotion(queued);
                if (command.action == robot::CommandParser::STOP_ACTION) {
                    turn_metrics_.onStop();
                }
                break;
            case robot::CommandType::NAVIGATION:
                logger().info("[Control] Navigation command: destination=" + common::excerpt(command.destination));
                std::cout << "[Navigation] Navigating to: " << common::excerpt(command.destination) << std::endl;
                queued = modules_.robot->navigateToLocation(command.destination);
                if (!queued) {
                    logger().error("[Control] Failed to start navigation to: " + common::excerpt(command.destination));
                }
                break;
            // Other command types are passed over, and since queued is still true they do not
            // count as refused.
            default:
                break;
        }
        refused += queued ? 0 : 1;
    }
    if (refused > 0) {
        logger().warn("[Control] " + std::to_string(refused) + " of " + std::to_string(commands.size()) +
                      " commands refused: the robot takes at most " + std::to_string(settings_.max_queued_commands) +
                      " waiting commands and " + std::to_string(settings_.max_queued_duration.count()) +
                      " s of waiting motion");
    }

    logger().info("[Control] Commands executed, returning to LISTENING");
    // The delay runs from now, when the commands have been queued; nothing here waits for the
    // robot to finish them. The dialog can therefore listen again while a long motion is still
    // under way, which is also when a spoken stop is of use.
    control_timer_.start(settings_.timing.listen_after_control,
                         [this] { requestTransition(DialogState::LISTENING, "control_completed"); });
}

// Looks through all the parsed commands, since the stop may stand anywhere in the text, and
// carries out that one alone. From "a motion, then stop" the motion is dropped. It changes no
// dialog state, which lets it serve in whatever state the text arrives.
void DialogController::stopIfAsked(const std::vector<robot::ParsedCommand>& commands) {
    const bool asked = std::any_of(commands.begin(), commands.end(), [](const robot::ParsedCommand& command) {
        return command.type == robot::CommandType::ACTION && command.action == robot::CommandParser::STOP_ACTION;
    });
    if (!asked) {
        return;
    }
    logger().warn("[Control] Stop in state " + nameOf(state_machine_.getCurrentState()) +
                  ": stopping the robot and emptying its queue; the text's other commands are not run");
    modules_.robot->executeAction(robot::CommandParser::STOP_ACTION);
    turn_metrics_.onStop();
}

// Decides by the current state what an answer message may do. An answer opens with a "start" in
// IDLE, LISTENING or WAITING_TTS, and what follows goes to the player while PLAYING_TTS lasts.
// Everything else is dropped with a log line, so pieces of an answer that was cut off cannot sound
// in a later turn.
void DialogController::onTTSAudio(const NetworkMessage& message) {
    const size_t size = message.audio_data.size();
    std::cout << "Received TTS: " << size << " bytes";
    if (!message.text.empty()) {
        std::cout << ", text: " << common::excerpt(message.text);
    }
    if (!message.state.empty()) {
        std::cout << ", state: " << common::excerpt(message.state);
    }
    if (!message.session_id.empty()) {
        std::cout << ", session_id: " << message.session_id.substr(0, 8) << "...";
    }
    std::cout << std::endl;

    const DialogState state = state_machine_.getCurrentState();
    const std::string state_name = nameOf(state);
    logger().debug("[TTS Prototype1] Current state: " + state_name + ", message type: " +
                   (message.state.empty() ? std::string("audio") : common::excerpt(message.state)));

    switch (state) {
        // Pieces of the interrupted answer may still be arriving in these states, and even a
        // "start" is turned down until the dialog listens again.
        case DialogState::AWAKENED:
        case DialogState::INTERRUPTED:
            rejected_answer_log_.warn(
                "[TTS Prototype1] ❌ REJECTED in state: " + state_name +
                " | message: " + (message.state.empty() ? std::string("audio_data") : common::excerpt(message.state)));
            return;
        case DialogState::EXECUTING_CONTROL:
            rejected_answer_log_.warn("[TTS Prototype1] ❌ REJECTED in unexpected state: " + state_name);
            return;
        case DialogState::IDLE:
        case DialogState::LISTENING:
        case DialogState::WAITING_TTS: {
            // WAITING_TTS is where a single-turn dialog awaits its answer: it opens as from LISTENING.
            if (message.state.empty()) {
                rejected_answer_log_.warn("[TTS Prototype1] ❌ REJECTED audio data in " + state_name +
                                              " state (size: " + std::to_string(size) + " bytes)");
                return;
            }
            if (message.state != "start") {
                const std::string excerpt = message.text.empty() ? "(empty)" : message.text.substr(0, 20) + "...";
                rejected_answer_log_.warn("[TTS Prototype1] ❌ REJECTED '" + common::excerpt(message.state) + "' in " +
                                              state_name + " state | Expected: 'start' only | text: " + excerpt);
                return;
            }
            logger().info("[TTS Prototype1] ✅ ACCEPTED 'start' in " + state_name +
                          " → Transitioning to PLAYING_TTS");
            // The entry to PLAYING_TTS opens the answer, so its text can be noted only afterwards,
            // and only when the transition was accepted.
            if (!requestTransition(DialogState::PLAYING_TTS, "tts_start")) {
                return;
            }
            answer_.noteText(message.text);
            return;
        }
        case DialogState::PLAYING_TTS:
            // Messages with a state word and empty pieces do not count as answer audio in the
            // metrics, though the player is given them too. A further "start" in this state opens
            // no second answer, since no transition is asked for.
            if (message.state.empty() && !message.audio_data.empty()) {
                turn_metrics_.onAnswerAudio();
            }
            answer_.onMessage(message);
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// The end of an answer

void DialogController::onAudioTaskComplete(uint64_t task_id, bool heard) {
    if (!running_) {
        logger().debug("[Playback] Ignoring task complete during shutdown");
        return;
    }
    answer_.onTaskComplete(task_id, heard);
}

// Chooses how the dialog goes on once the answer has been played. A farewell comes first and ends
// the dialog in either mode; otherwise single-turn mode returns to IDLE, while multi-turn mode
// keeps the session and listens again. The end is noted in the metrics before the transition,
// whose callback reports the state change to them.
void DialogController::onAnswerPlayedOut(bool farewell) {
    turn_metrics_.noteAnswerEnd(AnswerEnd::PLAYED);
    if (farewell) {
        logger().info("[Playback] Farewell played: ending session and returning to IDLE");
        if (session_manager_.isSessionActive()) {
            session_manager_.endSession("farewell");
        }
        requestTransition(DialogState::IDLE, "farewell");
        return;
    }
    if (getDialogMode() == network::DialogMode::SINGLE_TURN) {
        logger().info("[Playback] Single-turn mode: returning to IDLE");
        if (session_manager_.isSessionActive()) {
            session_manager_.endSession("single_turn_complete");
        }
        requestTransition(DialogState::IDLE, "tts_stream_complete");
    } else {
        logger().info("[Playback] Multi-turn mode: returning to LISTENING");
        // The upload has to follow the transition, because onStateChanged clears the upload point
        // that uploadCachedSince sets. If the answer's last sound was at 5000 and this step runs
        // at 5500, the packets of those 500 ms come from the cache and are sent ahead of the live
        // ones.
        if (requestTransition(DialogState::LISTENING, "tts_stream_complete")) {
            // What the user began to say once the answer had been heard, before this moment.
            uploadCachedSince(modules_.playback->playedOutAtMs(), "After the answer");
        }
    }
}

// The answer opened but brought no sound. The session stays open and the user can speak again at
// once, unlike in onNoAnswer. The player has already stopped and cleared the playback.
void DialogController::onAnswerAudioTimedOut() {
    turn_metrics_.noteAnswerEnd(AnswerEnd::TIMED_OUT);
    requestTransition(DialogState::LISTENING, "playback_timeout");
}

// No answer opened at all after the question, so the session ends as well. Its reason differs from
// "silence_timeout", and returnToIdle therefore plays no goodbye.
void DialogController::onNoAnswer() {
    turn_metrics_.noteAnswerEnd(AnswerEnd::TIMED_OUT);
    logger().error("[Timeout] ⚠️ No answer " + std::to_string(settings_.answer.audio_timeout.count()) +
                   "ms after the question, ending the session and returning to IDLE");
    if (session_manager_.isSessionActive()) {
        session_manager_.endSession("answer_timeout");
    }
    requestTransition(DialogState::IDLE, "answer_timeout");
}

// ---------------------------------------------------------------------------------------------
// Upload path

void DialogController::onAudioCaptured(const common::AudioPacket& packet) {
    if (!running_) {
        return;
    }
    // Empty for a packet of fewer than two bytes; its upload then fails to encode.
    const std::vector<int16_t> samples = samplesOf(packet);
    if (!samples.empty() && state_machine_.isInDialogMode()) {
        silence_.processAudio(samples.data(), samples.size());
    }
    // Every packet, so that an upload can begin with audio from before it was switched on.
    audio_cache_.push(packet);
    if (!shouldUploadAudio()) {
        return;
    }
    uploadPacket(packet, samples);
}

// Sends one packet, live or from the cache. While an upload point is set, audio from before it is
// silenced or the packet is skipped; otherwise the samples go out unchanged. The pointer spares
// live packets a copy, which is needed only when samples are to be altered.
void DialogController::uploadPacket(const common::AudioPacket& packet, const std::vector<int16_t>& samples) {
    const std::vector<int16_t>* sending = &samples;
    std::vector<int16_t> after;
    // With the point at 10000: a packet stamped 9500 is within reach but ends too early and is
    // skipped; one stamped 10030 goes out with its earlier part silenced; one stamped 8500 fails
    // this test, so the point is dropped and the packet is sent whole.
    if (upload_from_ms_ && packet.timestamp + UPLOAD_POINT_REACH_MS > *upload_from_ms_) {
        // A packet that spans the point goes up with what came before it silenced; one that
        // lies wholly before it (in flight when the upload began) holds nothing to send.
        after = samples;
        if (!silenceBefore(*upload_from_ms_, packet, after)) {
            return;
        }
        // More than a second past the point it has done its work, and dropping it ends the
        // copying. With the point at 10000 that happens at 11001, not yet at 11000.
        if (packet.timestamp > *upload_from_ms_ + UPLOAD_POINT_REACH_MS) {
            upload_from_ms_.reset();
        }
        sending = &after;
    } else {
        upload_from_ms_.reset();
    }
    // Timed to the first packet the link took: one dropped while the link is down reached nobody.
    if (uplink_.upload(packet, *sending, state_machine_.getCurrentStateName(),
                       session_manager_.getCurrentSessionId())) {
        turn_metrics_.onUplinkSent();
    }
    // Recorded even if the packet could not be encoded or the link refused it, so such a packet is
    // not sent again from the cache. A skipped packet returned earlier and leaves the number as it
    // was.
    last_uploaded_sequence_ = packet.sequence;
}

// Starts an upload with audio from the past: sets the point, fetches the cached packets from then
// on and sends them in one executor step. Live packets that are already posted run after this
// step, so the backend gets the older audio first. Call it after the transition into an uploading
// state, since a transition clears the point.
void DialogController::uploadCachedSince(uint64_t since_ms, const std::string& why) {
    // Set before the loop, because uploadPacket reads it for the cached packets as well as for the
    // live ones that follow.
    upload_from_ms_ = since_ms;
    std::vector<common::AudioPacket> packets = audio_cache_.capturedSince(since_ms);
    if (last_uploaded_sequence_) {
        const uint64_t last = *last_uploaded_sequence_;
        // A packet is cached and may also have gone up live, so those up to the last uploaded
        // number are left out. If 41 was the last and the cache returns 40 to 44, then 42, 43 and
        // 44 are sent. Before the first upload there is no such number, and the whole selection
        // goes out.
        std::erase_if(packets, [last](const common::AudioPacket& packet) { return packet.sequence <= last; });
    }
    logger().info("[Audio Upload] " + why + ": the upload starts with " + std::to_string(packets.size()) +
                  " cached packets captured since " + std::to_string(since_ms));
    for (const common::AudioPacket& packet : packets) {
        uploadPacket(packet, samplesOf(packet));
    }
}

// In the other states the microphone goes on capturing, but packets end in the cache. That keeps
// the answer's own sound from being uploaded while it plays.
bool DialogController::shouldUploadAudio() const {
    const DialogState state = state_machine_.getCurrentState();
    return state == DialogState::AWAKENED || state == DialogState::LISTENING;
}

}  // namespace parlen::service
