#pragma once

// One timer slot on an Executor: starting it again replaces the run still waiting, so at most one
// run of a slot is ever pending. Used only on the executor's own thread (where cancel is final);
// the owner shuts the executor down before destroying the slot.

#include <chrono>
#include <functional>

#include "service/executor.h"

namespace parlen::service {

class DeadlineTimer {
public:
    explicit DeadlineTimer(Executor& executor) : executor_(executor) {}

    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Runs action once delay has passed, unless cancelled or started again first.
    void start(std::chrono::milliseconds delay, std::function<void()> action);
    // True when a run was waiting; it will not happen.
    bool cancel();
    bool isPending() const { return id_ != 0; }

private:
    Executor& executor_;
    Executor::TimerId id_ = 0;
};

}  // namespace parlen::service
