/*
 * Hands light style changes to the simulated robot and returns its result.
 */
#include "varco_nimbrel/rps.h"

#include "simulated_robot.h"

namespace Varco::Nimbrel {

bool RPS::setLightStyle(int32_t style) {
    return robot_.setLightStyle(style);
}

}  // namespace Varco::Nimbrel
