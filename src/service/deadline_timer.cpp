/*
 * Keeps the waiting run by its executor id, with 0 standing for an empty slot.
 */
#include "service/deadline_timer.h"

#include <utility>

namespace parlen::service {

void DeadlineTimer::start(std::chrono::milliseconds delay, std::function<void()> action) {
    cancel();
    id_ = executor_.schedule(delay, [this, action = std::move(action)] {
        // Cleared first, so the action may start this slot again.
        id_ = 0;
        action();
    });
}

bool DeadlineTimer::cancel() {
    if (id_ == 0) {
        return false;
    }
    const bool waiting = executor_.cancel(id_);
    id_ = 0;
    return waiting;
}

}  // namespace parlen::service
