/*
 * Passes connecting and navigating straight to robot_ and hands back its bool result unchanged.
 */
#include "varco_nimbrel/vuro.h"

#include "simulated_robot.h"

namespace Varco::Nimbrel {

bool VURO::connect() {
    return robot_.connect();
}

bool VURO::navigateToLocation(const std::string& name, int32_t timeout_s) {
    return robot_.navigateToLocation(name, timeout_s);
}

}  // namespace Varco::Nimbrel
