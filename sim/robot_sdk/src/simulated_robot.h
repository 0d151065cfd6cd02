#pragma once

// The simulated robot behind the stand-in SDK: integrates the pose from the velocity commands,
// fails the operations named in its settings, simulates navigation time, and journals every call
// with the pose at that moment. Every operation is safe to call from any thread; navigation
// blocks its caller without holding the lock, so an emergency stop can abort it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "journal.h"

namespace Varco::Nimbrel {

class SimulatedRobot {
public:
    struct Settings {
        std::string journal_path;       // NIMBREL_SIM_JOURNAL
        std::set<std::string> failing;  // NIMBREL_SIM_FAIL, operation names as journalled
        std::chrono::milliseconds navigation_time{1000};  // NIMBREL_SIM_NAVIGATION_MS

        static Settings fromEnvironment();
    };

    explicit SimulatedRobot(Settings settings);

    // Journal the creation and destruction of the SDK object; create returns false when creation
    // is set to fail.
    bool create(const std::string& motion_endpoint, const std::string& perception_host);
    void destroy();

    bool adjustSpeed(int32_t percent);
    bool move(float x, float y, float yaw, int32_t mode);
    bool lieDownOrStandUp(bool stand_up);
    bool emergencyStop();
    bool demoControl(int32_t demo, bool enable);
    bool connect();
    bool navigateToLocation(const std::string& name, int32_t timeout_s);
    bool setLightStyle(int32_t style);

private:
    using Clock = std::chrono::steady_clock;

    // The callers of these hold mutex_. Every operation advances the pose to now before it
    // records.
    void advance();
    bool fails(const std::string& operation) const;
    void record(const std::string& operation, nlohmann::json arguments, nlohmann::json result,
                nlohmann::json extra = nlohmann::json::object());

    const Settings settings_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    Journal journal_;

    // Pose in the frame the robot started in: x ahead, y to the left, in metres; heading in
    // degrees, counter-clockwise positive, within (-180, 180].
    double x_ = 0.0;
    double y_ = 0.0;
    double heading_ = 0.0;
    // The velocity command in force: forward and left as given to move (scaled by the speed
    // setting while integrating), the turn rate in degrees per second.
    double forward_command_ = 0.0;
    double left_command_ = 0.0;
    double turn_rate_ = 0.0;
    int32_t speed_percent_ = 100;
    Clock::time_point last_update_;
    uint64_t emergency_stops_ = 0;
};

}  // namespace Varco::Nimbrel
