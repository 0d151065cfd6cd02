/*
 * Forwards each command to robot_ and returns its bool result unchanged, so what a command does is
 * decided there; move alone converts an argument, its mode, to int32_t.
 */
#include "varco_nimbrel/sport.h"

#include "simulated_robot.h"

namespace Varco::Nimbrel {

bool Sport::adjustSpeed(int32_t percent) {
    return robot_.adjustSpeed(percent);
}

bool Sport::move(float x, float y, float yaw, ControllerMode mode) {
    return robot_.move(x, y, yaw, static_cast<int32_t>(mode));
}

bool Sport::lieDownOrStandUp(bool stand_up) {
    return robot_.lieDownOrStandUp(stand_up);
}

bool Sport::emergencyStop() {
    return robot_.emergencyStop();
}

bool Sport::demoControl(int32_t demo, bool enable) {
    return robot_.demoControl(demo, enable);
}

}  // namespace Varco::Nimbrel
