/*
 * Supplies timestamps from the system clock, which can jump when adjusted and so does not suit
 * measuring durations.
 */
#include "common/types.h"

#include <chrono>

namespace parlen::common {

uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace parlen::common
