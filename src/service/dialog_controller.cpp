#include "service/dialog_controller.h"

#include <any>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include "audio/capture_module.h"
#include "audio/packet_cache.h"
#include "audio/playback_module.h"
#include "audio/processor_module.h"
#include "common/config.h"
#include "common/event_bus.h"
#include "common/logger.h"
#include "common/state_machine.h"
#include "network/protocol_handler.h"
#include "network/session_manager.h"
#include "network/websocket_client.h"
#include "robot/command_parser.h"
#include "robot/motion_controller.h"
#include "service/handler_gate.h"
#include "wakeword/detector_module.h"
#include "wakeword/vad_module.h"

namespace parlen::service {

namespace {

using common::DialogState;
using common::Event;
using common::EventPriority;
using common::EventType;
using common::NetworkMessage;
using common::PlaybackPriority;

constexpr uint32_t FRAMES_PER_PACKET = 960;
constexpr uint64_t CACHE_MAX_AGE_MS = 30000;
constexpr auto AWAKENED_TO_LISTENING_DELAY = std::chrono::milliseconds(10);
constexpr auto INTERRUPTED_TO_AWAKENED_DELAY = std::chrono::milliseconds(10);
constexpr auto INTERRUPT_SECOND_CHANCE_DELAY = std::chrono::milliseconds(50);
constexpr auto CONTROL_TO_LISTENING_DELAY = std::chrono::milliseconds(100);
constexpr auto QUEUE_IDLE_POLL = std::chrono::milliseconds(10);
constexpr int TURN_RATE_DEGREES_PER_SECOND = 30;
const std::string SEPARATOR = "========================================";

common::Logger& logger() {
    return common::Logger::getInstance();
}

std::string nameOf(DialogState state) {
    return common::DialogStateMachine::stateToString(state);
}

std::vector<int16_t> samplesOf(const common::AudioPacket& packet) {
    std::vector<int16_t> samples(packet.data.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), packet.data.data(), samples.size() * sizeof(int16_t));
    }
    return samples;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

DialogController::DialogController(common::Config& config)
    : config_(config),
      event_bus_(common::EventBus::Instance()),
      tts_complete_timeout_ms_(static_cast<uint32_t>(config.getTTSPlaybackCompleteTimeout())),
      bus_gate_(std::make_shared<HandlerGate>()) {}

DialogController::~DialogController() {
    stop();
    // stop() did nothing when the controller never ran; detach whatever initialize wired.
    bus_gate_->close();
    if (!subscription_ids_.empty()) {
        event_bus_.unsubscribe(subscription_ids_);
        subscription_ids_.clear();
    }
    if (ws_client_) {
        ws_client_->setMessageCallback({});
    }
    // Waits for a completion callback in progress, which may still start the idle timer.
    if (audio_playback_) {
        audio_playback_->setPlaybackCompleteCallback({});
    }
    shutdown_requested = true;
    queue_idle_timer_active_ = false;
    cancelPlaybackTimeout();
    short_threads_.joinAll();

    command_parser_.reset();
    motion_controller_.reset();
    protocol_handler_.reset();
    session_manager_.reset();
    ws_client_.reset();
    vad_.reset();
    wakeword_detector_.reset();
    audio_cache_.reset();
    audio_playback_.reset();
    audio_processor_.reset();
    audio_capture_.reset();
    state_machine_.reset();
}

bool DialogController::initialize() {
    std::cout << "Initializing DialogController..." << std::endl;
    std::cout << "[Init] EventBus address: " << static_cast<const void*>(&event_bus_) << std::endl;
    if (!event_bus_.isRunning()) {
        event_bus_.start();
        std::cout << "[Init] EventBus worker thread started" << std::endl;
    }

    state_machine_ = std::make_unique<common::DialogStateMachine>(DialogState::IDLE);
    state_machine_->registerCallback([this](DialogState previous, DialogState next, const std::string& reason) {
        onStateChanged(previous, next, reason);
    });

    const auto sample_rate = static_cast<uint32_t>(config_.getSampleRate());
    const auto channels = static_cast<uint8_t>(config_.getChannels());
    audio_capture_ = std::make_unique<audio::AudioCaptureModule>("default", sample_rate, channels, FRAMES_PER_PACKET);

    audio_processor_ = std::make_unique<audio::AudioProcessorModule>(sample_rate, channels, config_.getOpusBitrate(),
                                                                     config_.getOpusComplexity());
    if (!audio_processor_->initialize()) {
        std::cerr << "Failed to initialize audio processor" << std::endl;
        return false;
    }

    audio_playback_ = std::make_unique<audio::AudioPlaybackModule>("default", sample_rate, channels);
    audio_cache_ = std::make_unique<audio::AudioPacketCache>(static_cast<uint64_t>(config_.getMaxCacheSize()),
                                                             CACHE_MAX_AGE_MS);
    wakeword_detector_ = std::make_unique<wakeword::WakewordDetectorModule>(event_bus_);
    vad_ = std::make_unique<wakeword::VADModule>(event_bus_, static_cast<uint32_t>(config_.getSilenceTimeoutSec()));

    ws_client_ = std::make_unique<network::WebSocketClient>(static_cast<uint32_t>(config_.getHeartbeatInterval()),
                                                            static_cast<uint32_t>(config_.getReconnectMaxRetries()));
    ws_client_->setDeviceInfo(config_.getDeviceId(), config_.getClientId(), config_.getAuthToken());
    const std::string ca_file = config_.getString("network.websocket.ca_file", "");
    if (!ca_file.empty()) {
        ws_client_->setCaFile(ca_file);
    }

    session_manager_ = std::make_unique<network::SessionManager>(event_bus_);
    protocol_handler_ = std::make_unique<network::ProtocolHandler>();

    motion_controller_ = std::make_unique<robot::MotionController>(event_bus_);
    if (!motion_controller_->initialize(config_.getRobotMotionHost(), config_.getRobotPerceptionHost())) {
        std::cerr << "Failed to initialize motion controller" << std::endl;
        return false;
    }

    command_parser_ = std::make_unique<robot::CommandParser>();

    // The bus may deliver to a copy of these callbacks after unsubscribe; the gate keeps such a
    // late delivery away from the controller.
    auto gate = bus_gate_;
    logger().debug("[Init] Subscribing to WAKEUP_DETECTED event...");
    const uint32_t wakeup_id = event_bus_.subscribe(EventType::WAKEUP_DETECTED, [this, gate](const Event& event) {
        gate->call([&] {
            logger().debug("[Event] WAKEUP_DETECTED callback triggered!");
            runGuarded([&] { onWakeupDetected(event); });
        });
    });
    subscription_ids_.push_back(wakeup_id);
    logger().debug("[Init] WAKEUP_DETECTED subscribed with ID: " + std::to_string(wakeup_id));
    subscription_ids_.push_back(event_bus_.subscribe(EventType::SILENCE_TIMEOUT, [this, gate](const Event& event) {
        gate->call([&] { runGuarded([&] { onSilenceTimeout(event); }); });
    }));
    subscription_ids_.push_back(
        event_bus_.subscribe(EventType::INTERRUPT_REQUESTED, [this, gate](const Event& event) {
            gate->call([&] { runGuarded([&] { onInterruptRequested(event); }); });
        }));

    ws_client_->setMessageCallback([this](const NetworkMessage& message) { onNetworkMessage(message); });
    audio_playback_->setPlaybackCompleteCallback([this](uint64_t task_id) { onAudioTaskComplete(task_id); });

    std::cout << "DialogController initialized successfully" << std::endl;
    return true;
}

void DialogController::start() {
    if (running_.exchange(true)) {
        return;
    }
    std::cout << "Starting DialogController..." << std::endl;

    const std::string mode = config_.getString("dialog.mode", "multi_turn");
    if (mode == "single_turn") {
        setDialogMode(network::DialogMode::SINGLE_TURN);
    } else {
        if (mode != "multi_turn") {
            logger().warn("[DialogController] Unknown dialog.mode '" + mode + "', using multi_turn");
        }
        setDialogMode(network::DialogMode::MULTI_TURN);
    }

    const std::string url = config_.getWsUrl();
    if (url.empty()) {
        std::cerr << "Warning: WebSocket URL is empty, audio upload disabled" << std::endl;
    } else {
        std::cout << "Connecting to WebSocket: " << url << std::endl;
        if (ws_client_->connect(url)) {
            std::cout << "WebSocket connected successfully" << std::endl;
        } else {
            std::cerr << "Warning: Failed to connect to WebSocket" << std::endl;
        }
    }

    wakeword_detector_->start();

    audio_capture_->setAudioCallback([this](const common::AudioPacket& packet) { onAudioCaptured(packet); });
    std::cout << "Starting audio capture..." << std::endl;
    if (audio_capture_->start()) {
        std::cout << "Audio capture started successfully" << std::endl;
    } else {
        std::cerr << "Warning: Failed to start audio capture" << std::endl;
    }
    std::cout << "DialogController started" << std::endl;
}

void DialogController::stop() {
    if (!running_.exchange(false)) {
        return;
    }
    logger().info("Stopping DialogController...");
    queue_idle_timer_active_ = false;
    std::cout << "Stopping DialogController..." << std::endl;
    logger().info("[Stop] Beginning graceful shutdown sequence");

    logger().debug("[Stop] Step 1: Stopping audio capture");
    if (audio_capture_) {
        audio_capture_->stop();
    }
    logger().debug("[Stop] Step 2: Clearing audio callback");
    if (audio_capture_) {
        audio_capture_->setAudioCallback({});
    }

    logger().debug("[Stop] Step 3: Stopping wakeword detector and VAD");
    if (wakeword_detector_) {
        wakeword_detector_->stop();
    }
    if (vad_) {
        vad_->stop();
    }

    logger().debug("[Stop] Step 4: Unsubscribing from events");
    for (const uint32_t id : subscription_ids_) {
        event_bus_.unsubscribe(id);
    }
    subscription_ids_.clear();
    // Waits for a handler the bus is running now; a delivery that copied a callback before the
    // unsubscribe finds the gate closed.
    bus_gate_->close();

    logger().debug("[Stop] Step 4.5: Clearing EventBus queue");
    event_bus_.clearQueue();

    logger().debug("[Stop] Step 5: Clearing network message callback");
    if (ws_client_) {
        ws_client_->setMessageCallback({});
    }
    logger().debug("[Stop] Step 6: Disconnecting WebSocket");
    if (ws_client_) {
        ws_client_->disconnect();
    }

    logger().debug("[Stop] Step 7: Setting shutdown flag for delayed threads");
    shutdown_requested = true;
    logger().debug("[Stop] Step 8: Cancelling playback timeout");
    cancelPlaybackTimeout();
    logger().debug("[Stop] Step 9: Queue idle timer cancellation signal already sent");
    // Delayed threads wake within 100 ms, see the flag and end; the idle timer ends at its next poll.
    short_threads_.joinAll();

    logger().info("[Stop] DialogController stopped gracefully");
    std::cout << "DialogController stopped" << std::endl;
}

bool DialogController::isRunning() const {
    return running_;
}

void DialogController::setDialogMode(network::DialogMode mode) {
    if (!ws_client_) {
        logger().warn("[DialogController] Cannot set dialog mode: ws_client_ is null");
        return;
    }
    ws_client_->setDialogMode(mode);
    logger().info(std::string("[DialogController] Dialog mode set to: ") +
               (mode == network::DialogMode::SINGLE_TURN ? "SINGLE_TURN" : "MULTI_TURN"));
}

network::DialogMode DialogController::getDialogMode() const {
    return ws_client_ ? ws_client_->getDialogMode() : network::DialogMode::MULTI_TURN;
}

void DialogController::startAudioCapture() {
    if (!audio_capture_->isCapturing()) {
        audio_capture_->start();
    }
}

void DialogController::stopAudioCapture() {
    audio_capture_->stop();
}

void DialogController::onAudioDataReady(const common::Event&) {}

// ---------------------------------------------------------------------------------------------
// Wake-up and interruption

void DialogController::onWakeupDetected(const Event& event) {
    if (!running_) {
        logger().debug("[Event] Ignoring wakeup event during shutdown");
        return;
    }
    logger().info("[Event] Wakeup detected! Processing wakeup event...");

    const auto* wakeup = std::any_cast<common::WakeupEvent>(&event.data);
    if (wakeup != nullptr) {
        logger().debug("[Event] Wakeup event data extracted successfully");
    } else {
        logger().warn("[Event] Wakeup event data type mismatch");
    }
    if (wakeup != nullptr && motion_controller_) {
        turnTowardsSpeaker(*wakeup);
    }

    const DialogState state = state_machine_->getCurrentState();
    const std::string state_name = nameOf(state);
    logger().debug("[State] Current state: " + state_name);

    switch (state) {
        case DialogState::WAITING_TTS:
        case DialogState::PLAYING_TTS:
            logger().info("[Interrupt] ⚠️ Detected wakeup during TTS, interrupting immediately");
            logger().info("[State] Transitioning from " + state_name + " to INTERRUPTED");
            state_machine_->transition(DialogState::INTERRUPTED, "wakeup_interrupt");
            logger().debug("[Interrupt] Stopping audio playback and clearing queue");
            audio_playback_->stop();
            audio_playback_->clearQueue();
            // A second chance for the move on to AWAKENED, should the entry's own thread not
            // have made it.
            afterDelay(INTERRUPT_SECOND_CHANCE_DELAY, [this] {
                const DialogState now = state_machine_->getCurrentState();
                if (now == DialogState::INTERRUPTED) {
                    logger().info("[State] Transitioning from INTERRUPTED to AWAKENED");
                    requestTransition(DialogState::AWAKENED, "restart_after_interrupt");
                } else {
                    logger().warn("[State] Skipping delayed INTERRUPTED->AWAKENED transition, current state is " +
                               nameOf(now));
                }
            });
            break;
        case DialogState::INTERRUPTED:
            logger().info("[Wakeup] Detected wakeup during INTERRUPTED, directly transitioning to AWAKENED");
            state_machine_->transition(DialogState::AWAKENED, "wakeup_during_interrupt");
            break;
        case DialogState::LISTENING:
        case DialogState::PROCESSING:
            logger().info("[Wakeup] Detected wakeup during " + state_name + ", will restart wake process");
            logger().debug("[DIAG] About to transition from " + state_name + " to IDLE");
            logger().info("[State] Transitioning from " + state_name + " to IDLE (for restart)");
            state_machine_->transition(DialogState::IDLE, "wakeup_restart");
            logger().debug("[DIAG] Transition to IDLE completed");
            logger().debug("[DIAG] About to transition from IDLE to AWAKENED");
            logger().info("[State] Transitioning from IDLE to AWAKENED");
            state_machine_->transition(DialogState::AWAKENED, "wakeup");
            logger().debug("[DIAG] Transition to AWAKENED completed");
            logger().info("[DIAG] onWakeupDetected() completed successfully for LISTENING/PROCESSING state");
            break;
        case DialogState::AWAKENED:
        case DialogState::EXECUTING_CONTROL:
            logger().info("[State] Transitioning from " + state_name + " to IDLE (for restart)");
            state_machine_->transition(DialogState::IDLE, "wakeup_restart");
            logger().info("[State] Transitioning from IDLE to AWAKENED");
            state_machine_->transition(DialogState::AWAKENED, "wakeup");
            break;
        case DialogState::IDLE:
            logger().info("[State] Transitioning from IDLE to AWAKENED (wakeup)");
            state_machine_->transition(DialogState::AWAKENED, "wakeup");
            break;
    }
}

void DialogController::turnTowardsSpeaker(const common::WakeupEvent& wakeup) {
    logger().debug("[Robot] Processing wakeup with angle: " + std::to_string(wakeup.angle) +
                ", beam: " + std::to_string(wakeup.beam));
    // The angle comes from the board; converting a value outside the int range is undefined.
    if (!std::isfinite(wakeup.angle) || std::fabs(wakeup.angle) >= 1.0e6) {
        logger().warn("[Robot] Ignoring wakeup angle out of range: " + std::to_string(wakeup.angle));
        return;
    }
    const int angle = static_cast<int>(wakeup.angle);
    const int offset = config_.getMicAngleOffset();
    // Bearing of the speaker relative to the robot's front, positive to the left; the robot turns
    // by half of it.
    const int64_t bearing = ((static_cast<int64_t>(angle) - offset + 540) % 360) - 180;
    const int64_t turn = bearing / 2;
    if (turn == 0) {
        return;
    }
    common::MotionCommand command;
    command.yaw = turn > 0 ? static_cast<float>(TURN_RATE_DEGREES_PER_SECOND)
                           : -static_cast<float>(TURN_RATE_DEGREES_PER_SECOND);
    const int64_t degrees = turn > 0 ? turn : -turn;
    command.duration_ms = static_cast<uint32_t>(static_cast<float>(degrees) /
                                                static_cast<float>(TURN_RATE_DEGREES_PER_SECOND) * 1000.0f);
    if (turn > 0) {
        logger().debug("[Robot] Turning left: " + std::to_string(degrees) + " degrees");
    } else {
        logger().debug("[Robot] Turning right: " + std::to_string(degrees) + " degrees");
    }
    motion_controller_->executeMotion(command);
}

void DialogController::enterInterrupted() {
    logger().info("[State Prototype1] " + SEPARATOR);
    logger().info("[State Prototype1] Entering INTERRUPTED state (Wakeup Interrupt)");
    logger().info("[State Prototype1] " + SEPARATOR);

    speaking_reported_ = false;
    farewell_pending_ = false;
    cancelQueueIdleTimer();

    if (vad_->isRunning()) {
        logger().debug("[VAD] Stopping VAD in INTERRUPTED state");
        vad_->stop();
    }

    logger().debug("[State Prototype1] Step 1: Ensuring playback stopped and queue cleared");
    if (audio_playback_->isPlaying()) {
        logger().warn("[State Prototype1] Audio still playing (defensive), stopping now");
        audio_playback_->stop();
    }
    audio_playback_->clearQueue();
    logger().info("[State Prototype1] ✅ Playback stopped, queue cleared");

    if (session_manager_->isSessionActive()) {
        logger().info("[Session Prototype1] Ending interrupted session");
        session_manager_->endSession("interrupted");
    }

    logger().debug("[State Prototype1] Step 2: Clearing audio packet cache");
    audio_cache_->clear();
    logger().info("[State Prototype1] ✅ Audio cache cleared");

    logger().info("[State] >>> Scheduling transition from INTERRUPTED to AWAKENED <<<");
    afterDelay(INTERRUPTED_TO_AWAKENED_DELAY, [this] {
        logger().info("[State] Executing delayed transition to AWAKENED after interrupt");
        requestTransition(DialogState::AWAKENED, "restart_after_interrupt");
    });
}

void DialogController::onInterruptRequested(const Event&) {
    if (!running_) {
        logger().debug("[Event] Ignoring interrupt request during shutdown");
        return;
    }
    std::cout << "Interrupt requested" << std::endl;
    // Refused outside WAITING_TTS and PLAYING_TTS; the refusal ends the handler here.
    state_machine_->transition(DialogState::INTERRUPTED, "user_interrupt");
    audio_playback_->stop();
    audio_playback_->clearQueue();
    if (session_manager_->isSessionActive()) {
        session_manager_->endSession("interrupted");
    }
}

// ---------------------------------------------------------------------------------------------
// State entry actions (the state machine's lock is held)

void DialogController::onStateChanged(DialogState previous, DialogState next, const std::string& reason) {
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
        case DialogState::PROCESSING:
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
}

void DialogController::returnToIdle(const std::string& reason) {
    logger().info("[State] Entered IDLE state - cleaning up (reason: " + reason + ")");
    speaking_reported_ = false;
    farewell_pending_ = false;

    if (vad_->isRunning()) {
        logger().debug("[State] Stopping VAD (still running)");
        vad_->stop();
    } else {
        logger().debug("[State] VAD already stopped (likely due to timeout)");
    }

    if (reason == "silence_timeout") {
        const std::string bye_prompt = config_.getByePrompt();
        if (!bye_prompt.empty()) {
            logger().debug("[Timeout] Playing bye prompt: " + bye_prompt);
            audio_playback_->playFile(bye_prompt, PlaybackPriority::HIGH);
        }
    }

    motion_controller_->setEmoji(config_.getEmojiNormal());
    audio_cache_->clear();
    logger().debug("[State] TTS state queue cleared and flags reset");
    logger().info("[State] IDLE state setup completed, ready for next wakeup");
}

void DialogController::enterAwakened() {
    logger().info("[State] Entering AWAKENED state");
    logger().debug("[State] Playing wakeup response and setting emoji");

    logger().debug("[DIAG] Step 1: Checking VAD status");
    if (vad_->isRunning()) {
        logger().debug("[VAD] Stopping VAD in AWAKENED state");
        vad_->stop();
    }
    logger().debug("[DIAG] Step 1 completed: VAD checked/stopped");

    logger().debug("[DIAG] Step 2: Playing wakeup response");
    playWakeupResponse();
    logger().debug("[DIAG] Step 2 completed: Wakeup response played");

    logger().debug("[DIAG] Step 3: Starting new session");
    logger().debug("[Session] Starting new session");
    session_manager_->startSession("");
    logger().debug("[DIAG] Step 3 completed: Session started");

    logger().debug("[DIAG] Step 4: Creating delayed transition thread");
    logger().info("[State] >>> Scheduling transition from AWAKENED to LISTENING <<<");
    short_threads_.start([this] {
        logger().debug("[DIAG] Delayed thread started, sleeping 10ms");
        std::this_thread::sleep_for(AWAKENED_TO_LISTENING_DELAY);
        if (shutdown_requested) {
            logger().warn("[DIAG] Delayed thread skipped: shutdown_requested=true");
            return;
        }
        logger().info("[State] Executing delayed transition to LISTENING");
        requestTransition(DialogState::LISTENING, "ready_to_listen");
    });
    logger().debug("[DIAG] Step 4 completed: Thread created and detached");
    logger().debug("[DIAG] enterAwakened() function completed successfully");
}

void DialogController::playWakeupResponse() {
    const std::vector<std::string> responses = config_.getWakeupResponseFiles();
    if (!responses.empty()) {
        audio_playback_->playFile(responses.front(), PlaybackPriority::HIGH);
    }
}

void DialogController::enterListening() {
    logger().info("[State Prototype1] " + SEPARATOR);
    logger().info("[State Prototype1] Entering LISTENING state - audio upload to cloud ENABLED");
    logger().info("[State Prototype1] " + SEPARATOR);

    motion_controller_->setEmoji(config_.getEmojiListening());

    logger().debug("[State Prototype1] Step 1: Clearing TTS playback queue (if any)");
    audio_playback_->clearQueue();
    logger().info("[State Prototype1] ✅ Playback queue cleared - only user audio will be processed");

    if (vad_->isRunning()) {
        logger().debug("[VAD] VAD already running, reset timeout for new listening session");
        vad_->resetTimeout();
    } else {
        logger().debug("[VAD] VAD started for listening session");
        vad_->start();
    }

    logger().debug("[State] LISTENING mode active, audio streaming already started in AWAKENED state");
    const uint64_t cached = audio_cache_->size();
    if (cached > 0) {
        logger().debug("[Cache Info] Current cache has " + std::to_string(cached) +
                    " packets (kept for context, already uploaded in AWAKENED)");
    }
    logger().info("[State] Current state after enterListening: " + nameOf(state_machine_->getCurrentState()));
    logger().info(std::string("[State] Audio capture running: ") + (audio_capture_->isCapturing() ? "YES" : "NO"));
}

void DialogController::enterWaitingTTS() {
    if (vad_->isRunning()) {
        logger().debug("[VAD] Stopping VAD in WAITING_TTS state (no silence timeout while the answer is awaited)");
        vad_->stop();
    }
    logger().info("[State] Entered WAITING_TTS state");
    logger().info("[State] Microphone: STILL CAPTURING (for VAD), but STOPPED UPLOADING to cloud");
    logger().info("[State] Waiting for TTS response from cloud");
}

void DialogController::enterPlayingTTS() {
    logger().info("[State] Entered PLAYING_TTS state");
    motion_controller_->setEmoji(config_.getEmojiSpeaking());
    if (vad_->isRunning()) {
        logger().debug("[VAD] Stopping VAD in PLAYING_TTS state");
        vad_->stop();
    }
}

void DialogController::enterExecutingControl() {
    logger().info("[State] Entered EXECUTING_CONTROL state");
}

void DialogController::onSilenceTimeout(const Event&) {
    if (!running_) {
        logger().debug("[Event] Ignoring silence timeout during shutdown");
        return;
    }
    logger().info("[Event] Silence timeout detected");

    const DialogState state = state_machine_->getCurrentState();
    if (state == DialogState::IDLE || state == DialogState::INTERRUPTED) {
        logger().warn("[Event] Ignoring silence timeout in state: " + nameOf(state) + " (not in dialog)");
        return;
    }
    logger().info("[Event] Processing silence timeout, ending session");
    std::cout << "Silence timeout, ending session" << std::endl;

    const std::string prompt = config_.getSilenceTimeoutPrompt();
    if (!prompt.empty()) {
        logger().debug("[Timeout] Playing silence timeout prompt: " + prompt);
        audio_playback_->playFile(prompt, PlaybackPriority::HIGH);
    }
    if (session_manager_->isSessionActive()) {
        logger().debug("[Session] Ending session due to silence timeout");
        session_manager_->endSession("silence_timeout");
    }
    logger().info("[State] Transitioning to IDLE due to silence timeout");
    state_machine_->transition(DialogState::IDLE, "silence_timeout");
}

// ---------------------------------------------------------------------------------------------
// Cloud messages (WebSocket thread, under the client's callback lock)

void DialogController::onNetworkMessage(const NetworkMessage& message) {
    if (!running_) {
        logger().debug("[Network] Ignoring message during shutdown");
        return;
    }
    switch (message.type) {
        case common::MessageType::CONTROL:
            std::cout << "ASR (final): " << message.text << std::endl;
            onControlCommand(message);
            break;
        case common::MessageType::TTS:
            onTTSAudio(message);
            break;
        case common::MessageType::STT:
            std::cout << "STT (realtime): " << message.text << std::endl;
            break;
        case common::MessageType::INTERRUPT:
            event_bus_.publish(Event(EventType::INTERRUPT_REQUESTED, EventPriority::HIGH));
            break;
        case common::MessageType::SESSION_START:
            session_manager_->setSessionId(message.session_id);
            std::cout << "[Network] Received WebSocket session_id from backend: " << message.session_id
                      << " (for LLM context management)" << std::endl;
            break;
        default:
            break;
    }
}

void DialogController::onControlCommand(const NetworkMessage& message) {
    logger().info("[Control] Received command: " + message.text);

    if (message.text == "asr_complete_single_turn") {
        logger().info("[SingleTurn] ASR complete, transitioning to WAITING_TTS");
        if (!message.session_id.empty() &&
            session_manager_->getCurrentSessionId() == network::SessionManager::PENDING_SESSION_ID) {
            logger().info("[Session] Received WebSocket session_id from backend: " + message.session_id);
            session_manager_->setSessionId(message.session_id);
        }
        state_machine_->transition(DialogState::WAITING_TTS, "asr_complete");
        return;
    }

    std::string current = session_manager_->getCurrentSessionId();
    if (!message.session_id.empty() && current == network::SessionManager::PENDING_SESSION_ID) {
        logger().info("[Session] Received WebSocket session_id from backend: " + message.session_id);
        session_manager_->setSessionId(message.session_id);
        current = message.session_id;
    }
    if (!message.session_id.empty() && !current.empty() && message.session_id != current) {
        logger().warn("[Control] Ignoring command from old WebSocket connection: " + message.session_id +
                   " (current: " + current + ")");
        return;
    }

    const auto commands = command_parser_->parse(message.text);
    if (commands.empty()) {
        logger().warn("[Control] No valid commands parsed from: " + message.text);
        return;
    }

    // Refused outside LISTENING and PROCESSING: then no command runs.
    state_machine_->transition(DialogState::EXECUTING_CONTROL, "control_command");

    const std::string prompt = config_.getCommandExecutionPrompt();
    if (!prompt.empty()) {
        logger().debug("[Control] Playing command execution prompt: " + prompt);
        audio_playback_->playFile(prompt, PlaybackPriority::HIGH);
    }

    for (const auto& command : commands) {
        switch (command.type) {
            case robot::CommandType::MOTION:
                logger().debug("[Control] Executing motion command");
                motion_controller_->executeMotion(command.motion);
                break;
            case robot::CommandType::ACTION:
                logger().debug("[Control] Executing action: " + command.action);
                motion_controller_->executeAction(command.action);
                break;
            case robot::CommandType::NAVIGATION:
                logger().info("[Control] Navigation command: destination=" + command.destination);
                std::cout << "[Navigation] Navigating to: " << command.destination << std::endl;
                if (!motion_controller_->navigateToLocation(command.destination)) {
                    logger().error("[Control] Failed to start navigation to: " + command.destination);
                }
                break;
            default:
                break;
        }
    }

    logger().info("[Control] Commands executed, returning to LISTENING");
    afterDelay(CONTROL_TO_LISTENING_DELAY, [this] { requestTransition(DialogState::LISTENING, "control_completed"); });
}

void DialogController::onTTSAudio(const NetworkMessage& message) {
    const size_t size = message.audio_data.size();
    std::cout << "Received TTS: " << size << " bytes";
    if (!message.text.empty()) {
        std::cout << ", text: " << message.text;
    }
    if (!message.state.empty()) {
        std::cout << ", state: " << message.state;
    }
    if (!message.session_id.empty()) {
        std::cout << ", session_id: " << message.session_id.substr(0, 8) << "...";
    }
    std::cout << std::endl;

    const DialogState state = state_machine_->getCurrentState();
    const std::string state_name = nameOf(state);
    logger().debug("[TTS Prototype1] Current state: " + state_name +
                ", message type: " + (message.state.empty() ? std::string("audio") : message.state));

    switch (state) {
        case DialogState::AWAKENED:
        case DialogState::INTERRUPTED:
            logger().warn("[TTS Prototype1] ❌ REJECTED in state: " + state_name +
                       " | message: " + (message.state.empty() ? std::string("audio_data") : message.state));
            return;
        case DialogState::PROCESSING:
        case DialogState::EXECUTING_CONTROL:
            logger().warn("[TTS Prototype1] ❌ REJECTED in unexpected state: " + state_name);
            return;
        case DialogState::IDLE:
        case DialogState::LISTENING:
        case DialogState::WAITING_TTS: {
            // WAITING_TTS is where a single-turn dialog awaits its answer: it opens as from LISTENING.
            if (message.state.empty()) {
                logger().warn("[TTS Prototype1] ❌ REJECTED audio data in " + state_name +
                           " state (size: " + std::to_string(size) + " bytes)");
                return;
            }
            if (message.state != "start") {
                const std::string excerpt = message.text.empty() ? "(empty)" : message.text.substr(0, 20) + "...";
                logger().warn("[TTS Prototype1] ❌ REJECTED '" + message.state + "' in " + state_name + " state | " +
                           "Expected: 'start' only | text: " + excerpt);
                return;
            }
            logger().info("[TTS Prototype1] ✅ ACCEPTED 'start' in " + state_name +
                          " → Transitioning to PLAYING_TTS");
            state_machine_->transition(DialogState::PLAYING_TTS, "tts_start");
            // A new answer: only its own texts decide whether it says farewell.
            farewell_pending_ = false;
            noteFarewell(message.text);
            return;
        }
        case DialogState::PLAYING_TTS:
            break;
    }

    logger().debug("[TTS Prototype1] ✅ Processing in PLAYING_TTS state");
    noteFarewell(message.text);
    if (!message.state.empty()) {
        logger().debug("[TTS Prototype1] ✅ ACCEPTED state message: " + message.state);
        return;
    }
    if (message.audio_data.empty()) {
        return;
    }

    logger().info("[TTS Audio] " + SEPARATOR);
    logger().info("[TTS Audio] 📥 New audio data arrived: " + std::to_string(size) + " bytes");
    logger().debug("[TTS Prototype1] ✅ ACCEPTED audio data (" + std::to_string(size) + " bytes)");

    std::vector<int16_t> pcm;
    if (!audio_processor_->decode(message.audio_data, pcm, "mp3")) {
        logger().error("[TTS Prototype1] Failed to decode audio data");
        return;
    }
    const DialogState after_decode = state_machine_->getCurrentState();
    if (after_decode != DialogState::PLAYING_TTS) {
        logger().warn("[TTS Prototype1] State changed to " + nameOf(after_decode) +
                      " during decode, aborting playback");
        return;
    }

    if (!speaking_reported_.exchange(true)) {
        ws_client_->sendText(
            protocol_handler_->createClientStateMessage(session_manager_->getCurrentSessionId(), "speaking"));
        logger().info("[ClientState] Sent 'speaking' to backend");
    }

    logger().info("[TTS Audio] 🛑 Cancelling idle timer (if active)");
    cancelQueueIdleTimer();

    logger().info("[TTS Audio] 🎵 Enqueueing audio for playback...");
    const uint64_t task_id = audio_playback_->play(pcm, PlaybackPriority::NORMAL);
    if (task_id != 0) {
        logger().info("[TTS Audio] ✅ Audio queued successfully, task_id=" + std::to_string(task_id));
    } else {
        logger().error("[TTS Prototype1] Failed to queue audio for playback");
    }
    logger().info("[TTS Audio] " + SEPARATOR);
}

void DialogController::noteFarewell(const std::string& text) {
    if (text.empty() || !protocol_handler_->containsFarewellPhrase(text)) {
        return;
    }
    farewell_pending_ = true;
    logger().info("[Farewell] Farewell in the answer, the session ends after the farewell playback: " + text);
}

// ---------------------------------------------------------------------------------------------
// Playback completion and timers

void DialogController::onAudioTaskComplete(uint64_t task_id) {
    if (!running_) {
        logger().debug("[Playback] Ignoring task complete during shutdown");
        return;
    }
    const DialogState state = state_machine_->getCurrentState();
    logger().info("[TTS Sync] " + SEPARATOR);
    logger().info("[TTS Sync] Audio task completed: task_id=" + std::to_string(task_id));
    logger().info("[TTS Sync] Current state: " + nameOf(state));

    if (state != DialogState::PLAYING_TTS) {
        logger().warn("[Queue Idle] Not in PLAYING_TTS state, ignoring completion");
        logger().info("[TTS Sync] " + SEPARATOR);
        return;
    }

    const bool playing = audio_playback_->isPlaying();
    logger().info("[TTS Sync] 🔍 Checking playback status:");
    logger().info(std::string("[TTS Sync]   - isPlaying() result: ") +
                  (playing ? "TRUE (has audio)" : "FALSE (no audio)"));
    if (playing) {
        logger().info("[Queue Idle] ✅ Still has audio in queue or playing, NO timer started");
        logger().info("[TTS Sync] " + SEPARATOR);
        return;
    }
    const std::string timeout = std::to_string(tts_complete_timeout_ms_);
    logger().warn("[Queue Idle] ⚠️ Queue appears empty, starting " + timeout + "ms idle timer");
    logger().info("[Queue Idle] 🎯 If new audio arrives within " + timeout + "ms, timer will be cancelled");
    logger().info("[TTS Sync] " + SEPARATOR);
    startQueueIdleTimer();
}

void DialogController::startQueueIdleTimer() {
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    logger().info("[Queue Idle Timer] 🚀 Starting new idle timer");
    logger().debug("[Queue Idle Timer] Step 1: Cancelling previous timer (if any)");
    // One poll period, so that an earlier timer sees the cancellation and ends.
    queue_idle_timer_active_ = false;
    std::this_thread::sleep_for(QUEUE_IDLE_POLL);
    queue_idle_timer_active_ = true;
    logger().info("[Queue Idle Timer] Step 2: Timer activated, timeout=" + std::to_string(tts_complete_timeout_ms_) +
                  "ms");
    short_threads_.start([this] { runQueueIdleTimer(); });
    logger().info("[Queue Idle Timer] " + SEPARATOR);
}

void DialogController::runQueueIdleTimer() {
    const uint32_t timeout = tts_complete_timeout_ms_;
    const auto started = std::chrono::steady_clock::now();
    logger().info("[Queue Idle Timer] ⏰ Timer thread started, waiting " + std::to_string(timeout) + "ms...");

    for (uint32_t i = 0; i < timeout / 10 && queue_idle_timer_active_; ++i) {
        std::this_thread::sleep_for(QUEUE_IDLE_POLL);
        if (i > 0 && (i * 10) % 500 == 0) {
            logger().debug("[Queue Idle Timer] ⏳ Timer progress: " + std::to_string(elapsedMs(started)) + "ms / " +
                        std::to_string(timeout) + "ms");
        }
    }

    if (!queue_idle_timer_active_) {
        logger().info("[Queue Idle Timer] ❌ Timer was cancelled before timeout");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
        return;
    }

    const DialogState state = state_machine_->getCurrentState();
    logger().info("[Queue Idle Timer] ⏰ Timer expired after " + std::to_string(elapsedMs(started)) + "ms");
    logger().info("[Queue Idle Timer] 🔍 Final check:");
    logger().info("[Queue Idle Timer]   - Current state: " + nameOf(state));

    if (state != DialogState::PLAYING_TTS) {
        logger().warn("[Queue Idle Timer] ❌ State changed to " + nameOf(state) + ", aborting completion");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
        return;
    }

    const bool playing = audio_playback_->isPlaying();
    logger().info(std::string("[Queue Idle Timer]   - isPlaying() = ") + (playing ? "TRUE" : "FALSE"));
    if (playing) {
        logger().warn("[Queue Idle Timer] ⚠️ Unexpected: New audio appeared during final check!");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
    } else {
        logger().info("[Queue Idle Timer] ✅ Confirmed: Queue idle for " + std::to_string(timeout) +
                   "ms, triggering completion");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
        runGuarded([this] { onTTSStreamPlaybackComplete(); });
    }
    queue_idle_timer_active_ = false;
}

void DialogController::cancelQueueIdleTimer() {
    if (!queue_idle_timer_active_) {
        return;
    }
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    logger().info("[Queue Idle Timer] 🛑 Cancelling idle timer (new audio arrived)");
    queue_idle_timer_active_ = false;
    logger().info("[Queue Idle Timer] ✅ Timer cancellation signal sent");
    logger().info("[Queue Idle Timer] " + SEPARATOR);
}

void DialogController::onTTSStreamPlaybackComplete() {
    if (!running_) {
        logger().debug("[Playback] Ignoring stream complete during shutdown");
        return;
    }
    const DialogState state = state_machine_->getCurrentState();
    if (state != DialogState::PLAYING_TTS) {
        logger().debug("[Playback] Ignoring stream complete in state: " + nameOf(state));
        return;
    }
    logger().info("[Playback] TTS stream playback fully completed");

    if (speaking_reported_.exchange(false)) {
        ws_client_->sendText(
            protocol_handler_->createClientStateMessage(session_manager_->getCurrentSessionId(), "speak_finish"));
        logger().info("[ClientState] Sent 'speak_finish' to backend");
    }

    if (farewell_pending_.exchange(false)) {
        logger().info("[Playback] Farewell played: ending session and returning to IDLE");
        if (session_manager_->isSessionActive()) {
            session_manager_->endSession("farewell");
        }
        state_machine_->transition(DialogState::IDLE, "farewell");
        return;
    }

    if (getDialogMode() == network::DialogMode::SINGLE_TURN) {
        logger().info("[Playback] Single-turn mode: returning to IDLE");
        if (session_manager_->isSessionActive()) {
            session_manager_->endSession("single_turn_complete");
        }
        state_machine_->transition(DialogState::IDLE, "tts_stream_complete");
    } else {
        logger().info("[Playback] Multi-turn mode: returning to LISTENING");
        state_machine_->transition(DialogState::LISTENING, "tts_stream_complete");
    }
}

void DialogController::startPlaybackTimeout(uint32_t timeout_ms) {
    cancelPlaybackTimeout();
    playback_timeout_active_ = true;
    std::lock_guard<std::mutex> lock(playback_timeout_mutex_);
    playback_timeout_thread_ = std::thread([this, timeout_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        if (!playback_timeout_active_) {
            logger().debug("[Timeout] Playback timeout cancelled before triggering");
            return;
        }
        if (!running_) {
            logger().debug("[Timeout] Ignoring timeout during shutdown");
            return;
        }
        logger().error("[Timeout] ⚠️ TTS playback timeout! Forcing transition to LISTENING");
        audio_playback_->stop();
        audio_playback_->clearQueue();
        speaking_reported_ = false;
        if (state_machine_->getCurrentState() == DialogState::PLAYING_TTS) {
            requestTransition(DialogState::LISTENING, "playback_timeout");
        }
        playback_timeout_active_ = false;
    });
}

void DialogController::cancelPlaybackTimeout() {
    playback_timeout_active_ = false;
    std::lock_guard<std::mutex> lock(playback_timeout_mutex_);
    if (playback_timeout_thread_.joinable()) {
        playback_timeout_thread_.join();
        logger().debug("[Timeout] Playback timeout cancelled");
    }
}

// ---------------------------------------------------------------------------------------------
// Upload path (capture thread)

void DialogController::onAudioCaptured(const common::AudioPacket& packet) {
    // Touched by the capture thread only.
    static uint64_t upload_count = 0;

    if (!running_) {
        return;
    }
    // Empty for a packet of fewer than two bytes; its upload then fails to encode.
    const std::vector<int16_t> samples = samplesOf(packet);
    if (!samples.empty()) {
        wakeword_detector_->processAudio(samples.data(), samples.size());
        if (state_machine_->isInDialogMode()) {
            vad_->processAudio(samples.data(), samples.size());
        }
    }
    if (!shouldUploadAudio()) {
        return;
    }
    audio_cache_->push(packet);
    ++upload_count;
    if (upload_count % 50 == 1) {
        logger().debug("[Audio Upload] State=" + state_machine_->getCurrentStateName() + ", uploading packet #" +
                    std::to_string(upload_count) + ", size=" + std::to_string(packet.data.size()) + " bytes");
    }
    uploadAudioPacket(packet, samples);
}

bool DialogController::shouldUploadAudio() const {
    const DialogState state = state_machine_->getCurrentState();
    return state == DialogState::AWAKENED || state == DialogState::LISTENING;
}

void DialogController::uploadAudioPacket(const common::AudioPacket& packet, const std::vector<int16_t>& samples) {
    // Touched by the capture thread only.
    static uint64_t encode_count = 0;
    static uint64_t error_count = 0;

    std::vector<uint8_t> opus;
    if (!audio_processor_->encode(samples, opus)) {
        ++error_count;
        if (error_count <= 5) {
            logger().error("[Audio Encode] Failed to encode audio packet");
        }
        return;
    }
    ++encode_count;
    const bool sampled = encode_count % 50 == 1;
    if (sampled) {
        const uint64_t ratio = opus.empty() ? 0 : samples.size() * 200 / opus.size();
        logger().debug("[Audio Encode] PCM " + std::to_string(samples.size()) + " samples -> Opus " +
                    std::to_string(opus.size()) + " bytes (compression: " + std::to_string(ratio) + "x)");
    }

    NetworkMessage message;
    message.type = common::MessageType::AUDIO;
    message.session_id = session_manager_->getCurrentSessionId();
    message.audio_data = std::move(opus);
    message.timestamp = packet.timestamp;
    ws_client_->sendMessage(message);
    if (sampled) {
        logger().debug("[Audio Send] Sent to cloud, session_id=" + message.session_id);
    }
}

// ---------------------------------------------------------------------------------------------

void DialogController::requestTransition(DialogState next, const std::string& reason) {
    runGuarded([&] { state_machine_->transition(next, reason); });
}

void DialogController::afterDelay(std::chrono::milliseconds delay, std::function<void()> action) {
    short_threads_.start([this, delay, action = std::move(action)] {
        std::this_thread::sleep_for(delay);
        if (shutdown_requested) {
            return;
        }
        action();
    });
}

void DialogController::runGuarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const common::InvalidStateTransitionException& e) {
        logger().warn(std::string("[State] Transition refused, state unchanged: ") + e.what());
    } catch (const std::exception& e) {
        logger().error(std::string("[DialogController] Handler failed: ") + e.what());
    }
}

}  // namespace parlen::service
