#pragma once

// The robot's light panel. Stand-in: simulated and journalled (see README.md). Safe to call from
// any thread.

#include <cstdint>

namespace Varco::Nimbrel {

class SimulatedRobot;

class RPS {
public:
    RPS(const RPS&) = delete;
    RPS& operator=(const RPS&) = delete;

    // Switches the light ("emoji") style; any style number is accepted.
    bool setLightStyle(int32_t style);

private:
    friend class SDK;
    explicit RPS(SimulatedRobot& robot) : robot_(robot) {}

    SimulatedRobot& robot_;
};

}  // namespace Varco::Nimbrel
