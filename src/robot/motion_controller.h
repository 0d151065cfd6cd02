#pragma once

// The service's only way to move the robot. Callers enqueue and return at once; one worker thread
// executes the commands strictly in arrival order through the robot SDK (timed motions, named
// actions, navigation), framing each by ROBOT_MOTION_START and ROBOT_MOTION_END on the event bus,
// whatever its kind and outcome.
//
// Light styles are not queued: the light is the user's only sign of what the dialog does, so it
// must not wait behind a turn, a walk or a gesture. setEmoji puts the style in a slot of its own,
// which a light thread hands to the SDK at once, outside the event framing; a style set while the
// SDK still takes the previous one replaces any that waits, so only the latest is applied.
//
// Stopping does not wait its turn: a "stop" action, emergencyStop and shutdown act on the calling
// thread. The timed motion or action pause in progress ends within one control step (its stop move
// is still sent), no command taken before the stop starts after it, the waiting motions, actions
// and navigations are dropped with a log line each, and the SDK's emergency stop ends whatever the
// robot is doing, a navigation included. A stop leaves the light alone: it follows the dialog, not
// the motion. A stop holds its caller for the SDK call the worker may be making (never a
// navigation) and the emergency stop call itself.
//
// Threads: initialize and shutdown from the owner's thread; every other operation from any thread,
// concurrently, once initialize has returned. The destructor runs shutdown. The SDK is called from
// the worker, the light thread and a stopping caller, possibly at the same time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "common/event_bus.h"
#include "common/interfaces.h"
#include "common/types.h"
#include "robot/motion_limits.h"

namespace Varco::Nimbrel {
class SDK;
}

namespace parlen::robot {

struct MotionSettings {
    // Longest timed motion executeMotion accepts; the service passes "robot.max_motion_duration_sec".
    std::chrono::milliseconds max_motion_duration = kDefaultMaxMotionDuration;
    // The control step: a timed motion repeats its velocity command this often.
    std::chrono::milliseconds move_interval{50};
    // How long the robot is given to carry out an action that succeeded before the next command.
    std::chrono::milliseconds action_pause{2000};
    // Bounds on the commands waiting behind the one in hand ("robot.max_queued_commands" and
    // "robot.max_queued_duration_sec"): how many may wait, and how long they would keep the robot
    // busy together (a motion its duration, an action its pause; a navigation counts only by number,
    // its length is the SDK's). The first command to wait is always taken (the motion cap bounds it
    // alone).
    std::size_t max_queued_commands = 20;
    std::chrono::milliseconds max_queued_duration{120'000};
};

class MotionController : public common::IRobotController {
public:
    // Light styles are not among them: they have a slot of their own (setEmoji).
    enum class CommandKind : int32_t {
        MOTION = 0,
        ACTION = 1,
        NAVIGATION = 3,
    };

    // One queue entry; only the field of its kind is meaningful.
    struct Command {
        CommandKind kind = CommandKind::MOTION;
        common::MotionCommand motion;
        std::string action;
        std::string destination;
    };

    // Used when the motion host is empty.
    static constexpr const char* kDefaultMotionHost = "127.0.0.1";
    static constexpr const char* kMotionPort = ":50051";
    // Last resort when no perception host is given: the service passes the "robot.perception_host"
    // setting (falling back to "robot.ip"), so this is used only when both are empty.
    static constexpr const char* kFallbackPerceptionHost = "192.168.10.20";
    // The time-out given to the SDK's navigation, in seconds.
    static constexpr int32_t kNavigationTimeoutSeconds = 120;

    // The bus must outlive the controller.
    explicit MotionController(common::EventBus& event_bus, MotionSettings settings = MotionSettings());
    // Runs shutdown, then releases the SDK.
    ~MotionController() override;

    MotionController(const MotionController&) = delete;
    MotionController& operator=(const MotionController&) = delete;

    // Creates the SDK client for motion_host + ":50051" and perception_host, connects navigation
    // (a failure there only degrades navigation), sets 50 % speed and starts the worker and the
    // light thread. false when the SDK cannot be created; true at once when already initialised.
    bool initialize(const std::string& motion_host, const std::string& perception_host) override;

    // Enqueue and return at once; false before initialize (with a line on standard error) and after
    // shutdown (with a warning). A motion longer than the cap is refused with a warning. A command
    // that would take the waiting commands beyond either queue bound is refused without a line:
    // the caller, who knows how many it tried to queue at once, says how many were refused.
    bool executeMotion(const common::MotionCommand& command) override;
    // "停" / "stop" is not queued: it stops at once, as emergencyStop does, except that a robot
    // lying down keeps that state; framed by its own two events, which may come before the END of
    // the command it ends.
    bool executeAction(const std::string& action) override;
    // Sets the light style without waiting behind any command: the light thread hands it to the
    // SDK at once, or as soon as the SDK has taken the style before it, and a style not yet handed
    // over is replaced by a newer one. Never calls the SDK on the calling thread. Ignored before
    // initialize and after shutdown (with a warning).
    void setEmoji(int style) override;
    // Enqueues a navigation; false before initialize and after shutdown. The worker blocks while
    // the robot walks there, until the SDK's own time-out at the latest.
    bool navigateToLocation(const std::string& destination) override;

    common::RobotState getState() const;
    // A command is being executed.
    bool isBusy() const;

    // Discards the commands still waiting; the one in hand goes on, and the light is untouched.
    void clearCommandQueue();
    // Stops at once as described above and sets the state to IDLE. Calls the SDK's emergency stop
    // (journalled by the stand-in) on the calling thread. Does nothing before initialize.
    void emergencyStop();
    // For the service's stop: stops at once as emergencyStop does (the SDK's emergency stop only
    // when a command was in progress or waiting, so an idle robot is left standing), ends the
    // worker and the light thread and joins them (a light style not yet handed to the SDK is
    // dropped). Returns as soon as the SDK has ended the command in hand, without waiting for a
    // navigation or a long motion to run its course. Later commands are refused.
    // Idempotent; the owner calls it, not concurrently with initialize.
    void shutdown() override;

private:
    void workerLoop();
    // Hands each light style from the slot to the SDK until shutdown.
    void lightLoop();
    // On the light thread.
    void doSetEmoji(int32_t style);
    // On the worker thread; stop_generation is the count of stops when the command was taken.
    void doExecuteMotion(const common::MotionCommand& motion, uint64_t stop_generation);
    void doExecuteAction(const std::string& name, uint64_t stop_generation);
    void doNavigate(const std::string& destination, uint64_t stop_generation);
    // false before initialize (a line on standard error), after shutdown (a warning) and when the
    // queue has no room for it (no line).
    bool enqueue(Command command);
    // How long the command keeps the robot busy, as the queue's duration bound counts it.
    std::chrono::milliseconds queuedDuration(const Command& command) const;
    // Drops the waiting commands, cancels the command in hand and, with end_worker, lets the
    // worker end. Returns whether a command was in hand or waiting.
    bool preempt(bool end_worker);
    // The stop of emergencyStop and the "stop" action, with the state it leaves.
    void stopNow(common::RobotState state_after);
    // Sends the SDK's emergency stop and logs its outcome.
    void sendEmergencyStop();
    // Waits on stop_cv_ (lock on stop_mutex_) until the deadline or a stop after stop_generation;
    // true when the deadline came first.
    bool waitUnlessStopped(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                           uint64_t stop_generation);

    common::EventBus& event_bus_;
    const MotionSettings settings_;
    std::string motion_host_;
    std::string perception_host_;
    std::atomic<bool> initialized_{false};
    std::atomic<common::RobotState> state_{common::RobotState::IDLE};

    // Lock order: queue_mutex_ before stop_mutex_.
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    // Guarded by queue_mutex_.
    std::deque<Command> command_queue_;
    // Cleared by shutdown under queue_mutex_: nothing is accepted afterwards.
    bool accepting_ = false;
    // The worker ends when this is false and it waits for work.
    bool running_ = false;
    // The worker has a command in hand.
    bool command_in_hand_ = false;

    // Held by the worker from its check of stop_generation_ until the SDK call it guards has
    // returned (not across a navigation), so that no command's call follows a stop it did not see.
    std::mutex stop_mutex_;
    // Wakes the motion loop and the action pause when a stop comes.
    std::condition_variable stop_cv_;
    // Counts stops; changed under both mutexes, so either one gives a consistent reading.
    std::atomic<uint64_t> stop_generation_{0};

    // The light's slot: the latest style not yet handed to the SDK. Guarded by light_mutex_, as is
    // light_running_ (the light thread ends when it is false; set by initialize, cleared by
    // shutdown).
    std::mutex light_mutex_;
    std::condition_variable light_cv_;
    std::optional<int32_t> pending_light_;
    bool light_running_ = false;

    std::atomic<bool> busy_{false};
    std::thread worker_thread_;
    std::thread light_thread_;
    std::mutex shutdown_mutex_;
    bool shut_down_ = false;  // guarded by shutdown_mutex_

    // Created by initialize before the worker starts; released by the destructor after shutdown.
    std::unique_ptr<Varco::Nimbrel::SDK> sdk_;
};

}  // namespace parlen::robot
