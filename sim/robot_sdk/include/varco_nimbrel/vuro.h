#pragma once

// The robot's system and navigation service. Stand-in: simulated and journalled (see README.md).
// Safe to call from any thread.

#include <cstdint>
#include <string>

namespace Varco::Nimbrel {

class SimulatedRobot;

class VURO {
public:
    VURO(const VURO&) = delete;
    VURO& operator=(const VURO&) = delete;

    // true when the navigation service is reachable.
    bool connect();
    // Blocks until the robot reaches the named place (true), or fails, exceeds timeout_s, or is
    // aborted by Sport::emergencyStop (false).
    bool navigateToLocation(const std::string& name, int32_t timeout_s);

private:
    friend class SDK;
    explicit VURO(SimulatedRobot& robot) : robot_(robot) {}

    SimulatedRobot& robot_;
};

}  // namespace Varco::Nimbrel
