#pragma once

// Entry point of the robot SDK: one client connection to the robot's motion service and its
// perception computer, and the three sub-interfaces reached through it.
//
// This is the stand-in that simulates the robot; see README.md for its journal and settings.

#include <memory>
#include <string>

#include "varco_nimbrel/rps.h"
#include "varco_nimbrel/sport.h"
#include "varco_nimbrel/vuro.h"

namespace Varco::Nimbrel {

class SimulatedRobot;

class SDK {
public:
    // motion_endpoint is "host:port" of the motion service. Throws an exception derived from
    // std::exception when the client cannot be created.
    SDK(const std::string& motion_endpoint, const std::string& perception_host);
    ~SDK();

    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    // Owned by the SDK object; valid and usable for its whole lifetime.
    Sport* getSport();
    VURO* getVURO();
    RPS* getRPS();

private:
    std::unique_ptr<SimulatedRobot> robot_;
    std::unique_ptr<Sport> sport_;
    std::unique_ptr<VURO> vuro_;
    std::unique_ptr<RPS> rps_;
};

}  // namespace Varco::Nimbrel
