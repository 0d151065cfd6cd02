#include "robot/motion_controller.h"

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "common/log_excerpt.h"
#include "common/logger.h"
#include "varco_nimbrel/sdk.h"

namespace parlen::robot {

namespace {

using common::RobotState;

// The success message in initialize spells this figure out, so the two have to change together.
constexpr int32_t kSpeedPercent = 50;
// Velocity control: the mode in which move() walks and turns.
constexpr int32_t kMoveControllerMode = 2;

// Selects the SDK call for an action: the two postures share lieDownOrStandUp with opposite flags,
// while DEMO passes the number of its row to demoControl.
enum class ActionCall { LIE_DOWN, STAND_UP, DEMO };

struct ActionEntry {
    const char* chinese;
    const char* english;
    ActionCall call;
    int32_t demo;                       // for DEMO
    std::optional<RobotState> state;    // set before the SDK call
    const char* success;                // empty: "[Robot] Demo action executed: " + name
    const char* failure;                // empty: "[Robot] Failed to execute demo action: " + name
};

// The actions the worker executes; "停" / "stop" is not among them: executeAction stops at once.
const std::array<ActionEntry, 5> kActionTable{{
    {"趴下", "lie_down", ActionCall::LIE_DOWN, 0, RobotState::LYING_DOWN, "[Robot] Lie down command sent",
     "[Robot] Failed to lie down"},
    {"起立", "stand_up", ActionCall::STAND_UP, 0, RobotState::STANDING_UP, "[Robot] Stand up command sent",
     "[Robot] Failed to stand up"},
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

bool isStopAction(const std::string& name) {
    return name == "停" || name == "stop";
}

std::string describe(const MotionController::Command& command) {
    switch (command.kind) {
        case MotionController::CommandKind::MOTION:
            return "motion x=" + std::to_string(command.motion.x) + " y=" + std::to_string(command.motion.y) +
                   " yaw=" + std::to_string(command.motion.yaw) +
                   " duration=" + std::to_string(command.motion.duration_ms) + "ms";
        case MotionController::CommandKind::ACTION:
            return "action " + command.action;
        case MotionController::CommandKind::NAVIGATION:
            return "navigation to " + common::excerpt(command.destination);
    }
    return "unknown command";
}

}  // namespace

MotionController::MotionController(common::EventBus& event_bus, MotionSettings settings)
    : event_bus_(event_bus), settings_(settings) {}

// The worker calls into sdk_ through plain pointers, so shutdown has to join it before the SDK
// object is destroyed.
MotionController::~MotionController() {
    shutdown();
    sdk_.reset();
}

bool MotionController::initialize(const std::string& motion_host, const std::string& perception_host) {
    if (initialized_) {
        return true;
    }
    {
        std::lock_guard guard(shutdown_mutex_);
        if (shut_down_) {
            log().error("[Robot] Cannot initialize: the motion controller has been shut down");
            return false;
        }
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

    {
        std::lock_guard lock(queue_mutex_);
        running_ = true;
        accepting_ = true;
    }
    {
        std::lock_guard lock(light_mutex_);
        light_running_ = true;
    }
    worker_thread_ = std::thread(&MotionController::workerLoop, this);
    light_thread_ = std::thread(&MotionController::lightLoop, this);
    state_ = RobotState::IDLE;
    initialized_ = true;
    return true;
}

bool MotionController::executeMotion(const common::MotionCommand& command) {
    const std::chrono::milliseconds duration(command.duration_ms);
    // A motion over the cap is refused, not shortened. Before initialization the check is skipped
    // and enqueue reports that case instead.
    if (initialized_ && duration > settings_.max_motion_duration) {
        log().warn("[Robot] Motion refused: " + describeDuration(duration) + " is longer than the motion cap of " +
                   describeDuration(settings_.max_motion_duration));
        return false;
    }
    Command entry;
    entry.kind = CommandKind::MOTION;
    entry.motion = command;
    return enqueue(std::move(entry));
}

bool MotionController::executeAction(const std::string& action) {
    // Names are not checked here: an unknown action is queued and reported as accepted, and
    // doExecuteAction logs it later when the table has no row for it.
    if (!isStopAction(action)) {
        Command entry;
        entry.kind = CommandKind::ACTION;
        entry.action = action;
        return enqueue(std::move(entry));
    }
    if (!initialized_) {
        std::cerr << "Robot controller not initialized" << std::endl;
        return false;
    }
    log().info("[Robot] Executing action: " + action);
    // A stop bypasses the queue, so the start and end events that the worker publishes for queued
    // commands are published here, on the calling thread.
    event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_START, common::EventPriority::NORMAL));
    // A robot that lies down still lies after a stop.
    stopNow(state_ == RobotState::LYING_DOWN ? RobotState::LYING_DOWN : RobotState::IDLE);
    event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_END, common::EventPriority::NORMAL));
    return true;
}

void MotionController::setEmoji(int style) {
    if (!initialized_) {
        return;
    }
    {
        std::lock_guard lock(light_mutex_);
        if (light_running_) {
            // A style still waiting is replaced: only the latest one is shown.
            pending_light_ = style;
            light_cv_.notify_one();
            return;
        }
    }
    log().warn("[Robot] Command refused: the motion controller has shut down");
}

bool MotionController::navigateToLocation(const std::string& destination) {
    if (!initialized_ || !sdk_) {
        log().error("[Robot] Cannot navigate: not initialized");
        return false;
    }
    Command entry;
    entry.kind = CommandKind::NAVIGATION;
    entry.destination = destination;
    if (!enqueue(std::move(entry))) {
        return false;
    }
    log().info("[Robot] Navigation command queued: " + common::excerpt(destination));
    return true;
}

common::RobotState MotionController::getState() const {
    return state_;
}

bool MotionController::isBusy() const {
    return busy_;
}

void MotionController::clearCommandQueue() {
    {
        std::lock_guard lock(queue_mutex_);
        command_queue_.clear();
    }
    std::cout << "Command queue cleared" << std::endl;
}

void MotionController::emergencyStop() {
    if (!initialized_) {
        return;
    }
    stopNow(RobotState::IDLE);
}

// The order matters: preempt empties the queue of moving commands and outdates the motion in hand
// before the SDK's emergency stop goes out. The other way round, the worker could send another
// velocity after the stop and set the robot walking again.
void MotionController::stopNow(common::RobotState state_after) {
    preempt(false);
    state_ = state_after;
    busy_ = false;
    sendEmergencyStop();
}

void MotionController::shutdown() {
    std::lock_guard guard(shutdown_mutex_);
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    if (!initialized_) {
        return;
    }
    log().info("[Robot] Shutting down the motion controller");
    if (preempt(true)) {
        state_ = RobotState::IDLE;
        sendEmergencyStop();
    }
    {
        std::lock_guard lock(light_mutex_);
        light_running_ = false;
        pending_light_.reset();
    }
    light_cv_.notify_all();
    if (worker_thread_.joinable()) {
        worker_thread_.join();
    }
    if (light_thread_.joinable()) {
        light_thread_.join();
    }
    busy_ = false;
    log().info("[Robot] Motion controller stopped");
}

bool MotionController::preempt(bool end_worker) {
    std::vector<Command> dropped;
    bool in_progress = false;
    {
        std::scoped_lock lock(queue_mutex_, stop_mutex_);
        in_progress = command_in_hand_ || !command_queue_.empty();
        dropped.assign(std::make_move_iterator(command_queue_.begin()), std::make_move_iterator(command_queue_.end()));
        command_queue_.clear();
        ++stop_generation_;
        if (end_worker) {
            accepting_ = false;
            running_ = false;
        }
    }
    stop_cv_.notify_all();
    if (end_worker) {
        queue_cv_.notify_all();
    }
    for (const auto& command : dropped) {
        log().info("[Robot] Dropped queued command: " + describe(command));
    }
    return in_progress;
}

void MotionController::sendEmergencyStop() {
    if (sdk_->getSport()->emergencyStop()) {
        log().info("[Robot] Emergency stop executed");
    } else {
        log().error("[Robot] Failed to emergency stop");
    }
}

// Returns true when the deadline passed and false when a stop came. The wait releases stop_mutex_
// while it sleeps, which lets preempt in, and holds it again on return. The predicate is tested
// before sleeping, so a stop that came earlier is not missed.
bool MotionController::waitUnlessStopped(std::unique_lock<std::mutex>& lock,
                                         std::chrono::steady_clock::time_point deadline, uint64_t stop_generation) {
    return !stop_cv_.wait_until(lock, deadline, [&] { return stop_generation_ != stop_generation; });
}

std::chrono::milliseconds MotionController::queuedDuration(const Command& command) const {
    switch (command.kind) {
        case CommandKind::MOTION:
            return std::chrono::milliseconds(command.motion.duration_ms);
        case CommandKind::ACTION:
            return settings_.action_pause;
        case CommandKind::NAVIGATION:
            break;
    }
    return std::chrono::milliseconds(0);
}

bool MotionController::enqueue(Command command) {
    if (!initialized_) {
        std::cerr << "Robot controller not initialized" << std::endl;
        return false;
    }
    enum class Outcome { QUEUED, SHUT_DOWN, FULL };
    Outcome outcome = Outcome::QUEUED;
    {
        std::lock_guard lock(queue_mutex_);
        if (!accepting_) {
            outcome = Outcome::SHUT_DOWN;
        } else {
            const std::size_t waiting = command_queue_.size();
            std::chrono::milliseconds waiting_time{0};
            for (const Command& queued : command_queue_) {
                waiting_time += queuedDuration(queued);
            }
            // The first command to wait is taken even when it alone lasts longer than the duration
            // bound: the motion cap bounds it.
            if (waiting + 1 > settings_.max_queued_commands ||
                (waiting > 0 && waiting_time + queuedDuration(command) > settings_.max_queued_duration)) {
                outcome = Outcome::FULL;
            } else {
                command_queue_.push_back(std::move(command));
            }
        }
    }
    switch (outcome) {
        case Outcome::SHUT_DOWN:
            log().warn("[Robot] Command refused: the motion controller has shut down");
            return false;
        case Outcome::FULL:
            return false;  // not logged here: a control text may bring thousands at once
        case Outcome::QUEUED:
            break;
    }
    queue_cv_.notify_one();
    return true;
}

void MotionController::workerLoop() {
    while (true) {
        Command command;
        uint64_t stop_generation = 0;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return !running_ || !command_queue_.empty(); });
            if (!running_) {
                return;
            }
            command = std::move(command_queue_.front());
            command_queue_.pop_front();
            stop_generation = stop_generation_;
            busy_ = true;
            command_in_hand_ = true;
        }

        event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_START, common::EventPriority::NORMAL));
        switch (command.kind) {
            case CommandKind::MOTION:
                doExecuteMotion(command.motion, stop_generation);
                break;
            case CommandKind::ACTION:
                doExecuteAction(command.action, stop_generation);
                break;
            case CommandKind::NAVIGATION:
                doNavigate(command.destination, stop_generation);
                break;
        }
        {
            std::lock_guard lock(queue_mutex_);
            command_in_hand_ = false;
        }
        busy_ = false;
        event_bus_.publish(common::Event(common::EventType::ROBOT_MOTION_END, common::EventPriority::NORMAL));
    }
}

void MotionController::doExecuteMotion(const common::MotionCommand& motion, uint64_t stop_generation) {
    if (!sdk_) {
        log().error("[Robot] SDK not initialized");
        return;
    }
    Varco::Nimbrel::Sport* sport = sdk_->getSport();
    std::unique_lock lock(stop_mutex_);
    // Catches a stop that came after the command was taken but before this lock; no velocity has
    // been sent for it yet.
    if (stop_generation_ != stop_generation) {
        log().info("[Robot] Motion cancelled by a stop");
        return;
    }
    state_ = RobotState::MOVING;
    log().info("[Robot] Executing motion: x=" + std::to_string(motion.x) + " y=" + std::to_string(motion.y) +
               " yaw=" + std::to_string(motion.yaw) + " duration=" + std::to_string(motion.duration_ms) + "ms");

    // The velocity command is repeated every control step while less than the duration has passed;
    // a stop wakes the wait, and holding stop_mutex_ across each move keeps any move from
    // following it.
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds duration(motion.duration_ms);
    auto next_step = start;
    // With a move_interval of 100 ms and a duration of 250 ms, moves go out at about 0, 100 and
    // 200 ms and the loop ends at 300 ms. A duration of 0 sends none.
    while (std::chrono::steady_clock::now() - start < duration) {
        sport->move(motion.x, motion.y, motion.yaw, moveMode());
        // Counted from the previous deadline and not from the present time, so the time spent in
        // move() does not add up over the steps.
        next_step += settings_.move_interval;
        if (!waitUnlessStopped(lock, next_step, stop_generation)) {
            break;
        }
    }
    const bool stopped = stop_generation_ != stop_generation;
    lock.unlock();
    // Sent after a completed motion and after a stopped one alike; zero velocity ends the walk.
    sport->move(0.0f, 0.0f, 0.0f, moveMode());

    state_ = RobotState::IDLE;
    log().debug(stopped ? "[Robot] Motion stopped" : "[Robot] Motion completed");
}

void MotionController::doExecuteAction(const std::string& name, uint64_t stop_generation) {
    if (!sdk_) {
        log().error("[Robot] SDK not initialized");
        return;
    }
    log().info("[Robot] Executing action: " + common::excerpt(name));

    const ActionEntry* entry = nullptr;
    for (const auto& candidate : kActionTable) {
        if (name == candidate.chinese || name == candidate.english) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        log().warn("[Robot] Unknown action: " + common::excerpt(name));
        return;
    }

    std::unique_lock lock(stop_mutex_);
    if (stop_generation_ != stop_generation) {
        log().info("[Robot] Action cancelled by a stop: " + name);
        return;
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
        case ActionCall::DEMO:
            ok = sport->demoControl(entry->demo, true);
            break;
    }
    if (!ok) {
        log().error(entry->call == ActionCall::DEMO ? "[Robot] Failed to execute demo action: " + name
                                                    : std::string(entry->failure));
        return;
    }
    log().info(entry->call == ActionCall::DEMO ? "[Robot] Demo action executed: " + name
                                               : std::string(entry->success));

    // The gesture or posture change takes its time on the robot; the worker takes nothing else
    // meanwhile, unless a stop ends the wait.
    waitUnlessStopped(lock, std::chrono::steady_clock::now() + settings_.action_pause, stop_generation);
    if (state_ != RobotState::LYING_DOWN) {
        state_ = RobotState::IDLE;
    }
}

void MotionController::lightLoop() {
    while (true) {
        int32_t style = 0;
        {
            std::unique_lock lock(light_mutex_);
            light_cv_.wait(lock, [this] { return !light_running_ || pending_light_.has_value(); });
            if (!light_running_) {
                return;
            }
            style = *pending_light_;
            pending_light_.reset();
        }
        doSetEmoji(style);
    }
}

// Takes no stop generation, in line with preempt, which lets light styles survive a stop.
void MotionController::doSetEmoji(int32_t style) {
    if (!sdk_) {
        return;
    }
    log().info("[Robot] Setting emoji/light style: " + std::to_string(style));
    sdk_->getRPS()->setLightStyle(style);
}

void MotionController::doNavigate(const std::string& destination, uint64_t stop_generation) {
    if (!sdk_) {
        return;
    }
    {
        std::lock_guard lock(stop_mutex_);
        if (stop_generation_ != stop_generation) {
            log().info("[Robot] Navigation cancelled by a stop: " + common::excerpt(destination));
            return;
        }
    }
    log().info("[Robot] Starting navigation to: " + common::excerpt(destination));
    // Not under stop_mutex_: it blocks until the robot arrives, and the SDK's emergency stop (from
    // a stop on another thread) is what ends it early.
    if (sdk_->getVURO()->navigateToLocation(destination, kNavigationTimeoutSeconds)) {
        log().info("[Robot] Navigation completed: " + common::excerpt(destination));
    } else if (stop_generation_ != stop_generation) {
        log().warn("[Robot] Navigation stopped: " + common::excerpt(destination));
    } else {
        log().error("[Robot] Navigation failed: " + common::excerpt(destination));
    }
}

}  // namespace parlen::robot
