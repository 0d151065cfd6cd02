/*
 * Words a duration in seconds only when that loses no precision.
 */
#include "robot/motion_limits.h"

namespace parlen::robot {

std::string describeDuration(std::chrono::milliseconds duration) {
    const auto milliseconds = duration.count();
    // Zero passes too, giving "0 s"; 2050 leaves 50, so it stays "2050 ms".
    if (milliseconds % 1000 == 0) {
        return std::to_string(milliseconds / 1000) + " s";
    }
    return std::to_string(milliseconds) + " ms";
}

}  // namespace parlen::robot
