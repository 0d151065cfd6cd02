/*
 * Creates the simulated robot from environment settings and gives out interfaces that all refer to
 * that one robot.
 */
#include "varco_nimbrel/sdk.h"

#include <stdexcept>

#include "simulated_robot.h"

namespace Varco::Nimbrel {

SDK::SDK(const std::string& motion_endpoint, const std::string& perception_host)
    : robot_(std::make_unique<SimulatedRobot>(SimulatedRobot::Settings::fromEnvironment())) {
    // A throw here skips the destructor, so a refused creation is journalled without a matching
    // "SDK::~SDK" record.
    if (!robot_->create(motion_endpoint, perception_host)) {
        throw std::runtime_error("cannot reach the motion service at " + motion_endpoint);
    }
    sport_.reset(new Sport(*robot_));
    vuro_.reset(new VURO(*robot_));
    rps_.reset(new RPS(*robot_));
}

SDK::~SDK() {
    robot_->destroy();
}

Sport* SDK::getSport() {
    return sport_.get();
}

VURO* SDK::getVURO() {
    return vuro_.get();
}

RPS* SDK::getRPS() {
    return rps_.get();
}

}  // namespace Varco::Nimbrel
