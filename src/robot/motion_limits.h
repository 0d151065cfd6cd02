#pragma once

// The bound on one timed motion. The command parser refuses longer items and the motion
// controller refuses longer motions, so a control text can never make the robot walk blind for
// long; navigation is bounded by its own SDK time-out instead.

#include <chrono>
#include <string>

namespace parlen::robot {

inline constexpr std::chrono::milliseconds kDefaultMaxMotionDuration{30'000};

// How refusal warnings name a duration: "30 s" for whole seconds, otherwise "1500 ms".
std::string describeDuration(std::chrono::milliseconds duration);

}  // namespace parlen::robot
