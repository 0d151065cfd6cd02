#include "robot/motion_controller.h"

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>

#include "common/logger.h"
#include "varco_nimbrel/sdk.h"

namespace parlen::robot {

namespace {

using common::RobotState;

constexpr int32_t kSpeedPercent = 50;
// Velocity control: the mode in which move() walks and turns.
constexpr int32_t kMoveControllerMode = 2;
constexpr auto kMoveInterval = std::chrono::milliseconds(50);
constexpr auto kActionPause = std::chrono::milliseconds(2000);
constexpr int32_t kNavigationTimeoutSeconds = 120;

enum class ActionCall { LIE_DOWN, STAND_UP, EMERGENCY_STOP, DEMO };

struct ActionEntry {
    const char* chinese;
    const char* english;
    ActionCall call;
    int32_t demo;                       // for DEMO
    std::optional<RobotState> state;    // set before the SDK call
    const char* success;                // empty: "[Robot] Demo action executed: " + name
    const char* failure;                // empty: "[Robot] Failed to execute demo action: " + name
};

const std::array<ActionEntry, 6> kActionTable{{
    {"趴下", "lie_down", ActionCall::LIE_DOWN, 0, RobotState::LYING_DOWN, "[Robot] Lie down command sent",
     "[Robot] Failed to lie down"},
    {"起立", "stand_up", ActionCall::STAND_UP, 0, RobotState::STANDING_UP, "[Robot] Stand up command sent",
     "[Robot] Failed to stand up"},
    {"停", "stop", ActionCall::EMERGENCY_STOP, 0, std::nullopt, "[Robot] Emergency stop executed",
     "[Robot] Failed to emergency stop"},
    {"摇头", "shake_head", ActionCall::DEMO, 1, std::nullopt, "", ""},
    {"摆尾", "wag_tail", ActionCall::DEMO, 2, std::nullopt, "", ""},
    {"招呼", "wave", ActionCall::DEMO, 3, std::nullopt, "", ""},
}};

Varco::Nimbrel::ControllerMode moveMode() {
    return static_cast<Varco::Nimbrel::ControllerMode>(kMoveControllerMode);
}

common::Logger& log() {
    return common::Logger::getInstance();
}

}  // namespace

MotionController::MotionController(common::EventBus& event_bus) : event_bus_(event_bus) {}

MotionController::~MotionController() {
    motion_active_ = false;
    {
        std::lock_guard lock(queue_mutex_);
        running_ = false;
    }
    queue_cv_.notify_all();
    if (worker_thread_.joinable()) {
        worker_thread_.join();
    }
    sdk_.reset();
}

bool MotionController::initialize(const std::string& motion_host, const std::string& perception_host) {
    if (initialized_) {
        return true;
    }
    motion_host_ = motion_host.empty() ? kDefaultMotionHost : motion_host;
    if (perception_host.empty()) {
        log().warn(std::string("[Robot] No perception host configured, using ") + kFallbackPerceptionHost);
        perception_host_ = kFallbackPerceptionHost;
    } else {
        perception_host_ = perception_host;
    }

    try {
        const std::string endpoint = motion_host_ + kMotionPort;
        log().info("[Robot] Initializing Varco Nimbrel SDK - motion: " + endpoint + ", perception: " +
                   perception_host_);
        sdk_ = std::make_unique<Varco::Nimbrel::SDK>(endpoint, perception_host_);
        if (!sdk_->getVURO()->connect()) {
            log().warn("[Robot] Failed to connect to VURO service, navigation may not work");
        }
        sdk_->getSport()->adjustSpeed(kSpeedPercent);
        log().info("[Robot] SDK initialized successfully, speed set to 50%");
    } catch (const std::exception& error) {
        log().error(std::string("[Robot] Failed to initialize SDK: ") + error.what());
        sdk_.reset();
        return false;
    }

    running_ = true;
    worker_thread_ = std::thread(&MotionController::workerLoop, this);
    initialized_ = true;
    state_ = RobotState::IDLE;
    return true;
}

bool MotionController::executeMotion(const common::MotionCommand& command) {
    Command entry;
    entry.kind = CommandKind::MOTION;
    entry.motion = command;
    return enqueueIfInitialized(std::move(entry));
}

bool MotionController::executeAction(const std::string& action) {
    Command entry;
    entry.kind = CommandKind::ACTION;
    entry.action = action;
    return enqueueIfInitialized(std::move(entry));
}

void MotionController::setEmoji(int style) {
    if (!initialized_) {
        return;
    }
    Command entry;
    entry.kind = CommandKind::EMOJI;
    entry.emoji = style;
    enqueue(std::move(entry));
}

bool MotionController::navigateToLocation(const std::string& destination) {
    if (!initialized_ || !sdk_) {
        log().error("[Robot] Cannot navigate: not initialized");
        return false;
    }
    Command entry;
    entry.kind = CommandKind::NAVIGATION;
    entry.destination = destination;
    enqueue(std::move(entry));
    log().info("[Robot] Navigation command queued: " + destination);
    return true;
}

common::RobotState MotionController::getState() const {
    return state_;
}

bool MotionController::isBusy() const {
    return busy_;
}

void MotionController::clearCommandQueue() {
    discardQueue(false);
}

void MotionController::emergencyStop() {
    motion_active_ = false;
    discardQueue(true);
    state_ = RobotState::IDLE;
    busy_ = false;
    if (initialized_) {
        sdk_->getSport()->emergencyStop();
        log().info("[Robot] Emergency stop executed");
    }
}

void MotionController::discardQueue(bool cancel_taken_motion) {
    {
        std::lock_guard lock(queue_mutex_);
        std::queue<Command>().swap(command_queue_);
        if (cancel_taken_motion) {
            ++stop_generation_;
        }
    }
    std::cout << "Command queue cleared" << std::endl;
}

bool MotionController::enqueueIfInitialized(Command command) {
    if (!initialized_) {
        std::cerr << "Robot controller not initialized" << std::endl;
        return false;
    }
    enqueue(std::move(command));
    return true;
}

void MotionController::enqueue(Command command) {
    {
        std::lock_guard lock(queue_mutex_);
        command_queue_.push(std::move(command));
    }
    queue_cv_.notify_one();
}

void MotionController::workerLoop() {
    while (running_) {
        Command command;
        uint64_t stop_generation = 0;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return !running_ || !command_queue_.empty(); });
            if (!running_) {
                return;
            }
            command = std::move(command_queue_.front());
            command_queue_.pop();
            stop_generation = stop_generation_;
        }

        busy_ = true;
        event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_START, common::EventPriority::NORMAL));
        switch (command.kind) {
            case CommandKind::MOTION:
                doExecuteMotion(command.motion, stop_generation);
                break;
            case CommandKind::ACTION:
                doExecuteAction(command.action);
                break;
            case CommandKind::EMOJI:
                doSetEmoji(command.emoji);
                break;
            case CommandKind::NAVIGATION:
                doNavigate(command.destination);
                break;
        }
        busy_ = false;
        event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_END, common::EventPriority::NORMAL));
    }
}

bool MotionController::motionMayRun(uint64_t stop_generation) const {
    return motion_active_ && running_ && stop_generation_ == stop_generation;
}

void MotionController::doExecuteMotion(const common::MotionCommand& motion, uint64_t stop_generation) {
    if (!sdk_) {
        log().error("[Robot] SDK not initialized");
        return;
    }
    state_ = RobotState::MOVING;
    log().info("[Robot] Executing motion: x=" + std::to_string(motion.x) + " y=" + std::to_string(motion.y) +
               " yaw=" + std::to_string(motion.yaw) + " duration=" + std::to_string(motion.duration_ms) + "ms");

    motion_active_ = true;
    const auto start = std::chrono::steady_clock::now();
    const auto duration = std::chrono::milliseconds(motion.duration_ms);
    Varco::Nimbrel::Sport* sport = sdk_->getSport();
    motion_thread_ = std::thread([this, sport, motion, start, duration, stop_generation] {
        while (motionMayRun(stop_generation)) {
            if (std::chrono::steady_clock::now() - start >= duration) {
                break;
            }
            sport->move(motion.x, motion.y, motion.yaw, moveMode());
            std::this_thread::sleep_for(kMoveInterval);
        }
        sport->move(0.0f, 0.0f, 0.0f, moveMode());
        motion_active_ = false;
    });
    motion_thread_.join();

    state_ = RobotState::IDLE;
    log().debug("[Robot] Motion completed");
}

bool MotionController::doExecuteAction(const std::string& name) {
    if (!sdk_) {
        log().error("[Robot] SDK not initialized");
        return false;
    }
    log().info("[Robot] Executing action: " + name);

    const ActionEntry* entry = nullptr;
    for (const auto& candidate : kActionTable) {
        if (name == candidate.chinese || name == candidate.english) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        log().warn("[Robot] Unknown action: " + name);
        return false;
    }

    if (entry->state) {
        state_ = *entry->state;
    }
    Varco::Nimbrel::Sport* sport = sdk_->getSport();
    bool ok = false;
    switch (entry->call) {
        case ActionCall::LIE_DOWN:
            ok = sport->lieDownOrStandUp(false);
            break;
        case ActionCall::STAND_UP:
            ok = sport->lieDownOrStandUp(true);
            break;
        case ActionCall::EMERGENCY_STOP:
            ok = sport->emergencyStop();
            break;
        case ActionCall::DEMO:
            ok = sport->demoControl(entry->demo, true);
            break;
    }
    if (!ok) {
        log().error(entry->call == ActionCall::DEMO ? "[Robot] Failed to execute demo action: " + name
                                                    : std::string(entry->failure));
        return false;
    }
    log().info(entry->call == ActionCall::DEMO ? "[Robot] Demo action executed: " + name
                                               : std::string(entry->success));

    // The gesture or posture change takes its time on the robot; the worker takes nothing else
    // meanwhile.
    std::this_thread::sleep_for(kActionPause);
    if (state_ != RobotState::LYING_DOWN) {
        state_ = RobotState::IDLE;
    }
    return true;
}

void MotionController::doSetEmoji(int32_t style) {
    if (!sdk_) {
        return;
    }
    log().info("[Robot] Setting emoji/light style: " + std::to_string(style));
    sdk_->getRPS()->setLightStyle(style);
}

void MotionController::doNavigate(const std::string& destination) {
    log().info("[Robot] Starting navigation to: " + destination);
    if (!sdk_) {
        return;
    }
    if (sdk_->getVURO()->navigateToLocation(destination, kNavigationTimeoutSeconds)) {
        log().info("[Robot] Navigation completed: " + destination);
    } else {
        log().error("[Robot] Navigation failed: " + destination);
    }
}

}  // namespace parlen::robot
