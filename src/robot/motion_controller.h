#pragma once

// The service's only way to move the robot. Callers on any thread only enqueue and return at
// once; one worker thread executes the commands strictly in arrival order through the robot SDK
// (timed motions, named actions, light styles, navigation), framing each by ROBOT_MOTION_START and
// ROBOT_MOTION_END on the event bus, whatever its kind and outcome. A timed motion runs its 50 ms
// move loop on a motion thread that the worker starts and joins.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

#include "common/event_bus.h"
#include "common/interfaces.h"
#include "common/types.h"

namespace Varco::Nimbrel {
class SDK;
}

namespace parlen::robot {

class MotionController : public common::IRobotController {
public:
    enum class CommandKind : int32_t {
        MOTION = 0,
        ACTION = 1,
        EMOJI = 2,
        NAVIGATION = 3,
    };

    // One queue entry; only the field of its kind is meaningful.
    struct Command {
        CommandKind kind = CommandKind::MOTION;
        common::MotionCommand motion;
        std::string action;
        int32_t emoji = 0;
        std::string destination;
    };

    // Used when the motion host is empty.
    static constexpr const char* kDefaultMotionHost = "127.0.0.1";
    static constexpr const char* kMotionPort = ":50051";
    // Last resort when no perception host is given: the service passes the "robot.perception_host"
    // setting (falling back to "robot.ip"), so this is used only when both are empty.
    static constexpr const char* kFallbackPerceptionHost = "192.168.10.20";

    // The bus must outlive the controller.
    explicit MotionController(common::EventBus& event_bus);
    // Stops a running timed motion (its stop move is still sent), lets the worker finish the
    // command in hand, drops the queued ones, joins the worker and releases the SDK.
    ~MotionController() override;

    MotionController(const MotionController&) = delete;
    MotionController& operator=(const MotionController&) = delete;

    // Creates the SDK client for motion_host + ":50051" and perception_host, connects navigation
    // (a failure there only degrades navigation), sets 50 % speed and starts the worker. false
    // when the SDK cannot be created; true at once when already initialised. Call from one thread,
    // before the other operations are used.
    bool initialize(const std::string& motion_host, const std::string& perception_host) override;

    // Enqueue and return at once; false (and a line on standard error) before initialize.
    bool executeMotion(const common::MotionCommand& command) override;
    bool executeAction(const std::string& action) override;
    // Enqueues a light-style change; ignored before initialize.
    void setEmoji(int style) override;
    // Enqueues a navigation; false before initialize. The worker blocks while the robot walks there.
    bool navigateToLocation(const std::string& destination);

    common::RobotState getState() const override;
    // A command is being executed.
    bool isBusy() const override;

    // Discards the commands still waiting; the one in hand goes on.
    void clearCommandQueue();
    // Ends a running timed motion within one 50 ms cycle (its stop move is still sent), discards the
    // waiting commands, and calls the SDK's emergency stop. A motion taken off the queue but not yet
    // started is cancelled too.
    void emergencyStop();

private:
    void workerLoop();
    // On the worker thread.
    void doExecuteMotion(const common::MotionCommand& motion, uint64_t stop_generation);
    bool doExecuteAction(const std::string& name);
    void doSetEmoji(int32_t style);
    void doNavigate(const std::string& destination);
    void enqueue(Command command);
    // false, with a line on standard error, before initialize.
    bool enqueueIfInitialized(Command command);
    // cancel_taken_motion: also cancel a motion the worker has taken but not finished.
    void discardQueue(bool cancel_taken_motion);
    bool motionMayRun(uint64_t stop_generation) const;

    common::EventBus& event_bus_;
    std::string motion_host_;
    std::string perception_host_;
    std::atomic<bool> initialized_{false};
    std::atomic<common::RobotState> state_{common::RobotState::IDLE};

    std::queue<Command> command_queue_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;

    std::thread worker_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> busy_{false};
    // The stop signal from emergencyStop and the destructor to the motion thread.
    std::atomic<bool> motion_active_{false};
    // Counts emergency stops (changed under queue_mutex_), so that a motion taken off the queue
    // before a stop never starts walking after it.
    std::atomic<uint64_t> stop_generation_{0};
    // Started and joined by the worker only.
    std::thread motion_thread_;

    // Created by initialize before the worker starts; released after it is joined.
    std::unique_ptr<Varco::Nimbrel::SDK> sdk_;
};

}  // namespace parlen::robot
