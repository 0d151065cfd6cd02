#pragma once

// Motion of the robot: walking velocity, speed, posture, emergency stop and demo gestures.
// Stand-in: every call is simulated and journalled (see README.md). Safe to call from any thread.

#include <cstdint>

namespace Varco::Nimbrel {

class SimulatedRobot;

// How move() interprets its three values. The service walks and turns in VELOCITY mode.
enum class ControllerMode : int32_t {
    STAND = 0,
    POSITION = 1,
    VELOCITY = 2,
};

class Sport {
public:
    Sport(const Sport&) = delete;
    Sport& operator=(const Sport&) = delete;

    // percent of full speed, 0 to 100; false outside that range.
    bool adjustSpeed(int32_t percent);
    // Applies the velocity command until the next call: x forward (+) / backward (-), y left (+) /
    // right (-), both scaled by the speed setting; yaw in degrees per second, left (+) / right (-).
    // All zero stops.
    bool move(float x, float y, float yaw, ControllerMode mode);
    // false lies the robot down, true stands it up. Stops walking either way.
    bool lieDownOrStandUp(bool stand_up);
    // Stops walking at once and aborts a navigation in progress.
    bool emergencyStop();
    // Built-in gestures: 1 shake head, 2 wag tail, 3 wave. Other numbers are refused.
    bool demoControl(int32_t demo, bool enable);

private:
    friend class SDK;
    explicit Sport(SimulatedRobot& robot) : robot_(robot) {}

    SimulatedRobot& robot_;
};

}  // namespace Varco::Nimbrel
