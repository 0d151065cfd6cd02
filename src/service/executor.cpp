/*
 * Runs posted tasks and timed tasks one at a time, so that code living on the executor needs no
 * lock against itself. Tasks and timers enter under one mutex, takeNext picks the next one and run
 * calls it with the mutex released, so a task may itself post, schedule or cancel. In THREAD mode
 * threadLoop does this on its own thread by the real clock; in MANUAL mode the caller does it
 * through runReady and advance on a virtual clock. Shutdown is final: later posts and timers are
 * refused.
 */
#include "service/executor.h"

#include <exception>
#include <string>
#include <vector>

#include "common/logger.h"

namespace parlen::service {

Executor::Executor(Mode mode) : mode_(mode) {
    if (mode_ == Mode::THREAD) {
        thread_ = std::thread(&Executor::threadLoop, this);
    }
}

Executor::~Executor() {
    shutdown();
}

bool Executor::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) {
            return false;
        }
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

Executor::TimerId Executor::schedule(std::chrono::milliseconds delay, Task task) {
    TimerId id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) {
            return 0;
        }
        id = next_timer_id_++;
        const TimePoint base = mode_ == Mode::MANUAL ? virtual_now_ : Clock::now();
        timers_.emplace(base + delay, Timer{id, std::move(task)});
    }
    wake_.notify_one();
    return id;
}

// False also when the timer's task has already been taken out to run: cancelling does not stop it
// then.
bool Executor::cancel(TimerId timer) {
    Task dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == timer) {
            dropped = std::move(it->second.task);
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

Executor::TimePoint Executor::now() const {
    if (mode_ == Mode::MANUAL) {
        std::lock_guard<std::mutex> lock(mutex_);
        return virtual_now_;
    }
    return Clock::now();
}

void Executor::shutdown() {
    std::deque<Task> dropped_tasks;
    std::multimap<TimePoint, Timer> dropped_timers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_down_ = true;
        // Swapped out so that unrun tasks are destroyed after the lock is released and, where the
        // join happens, after the last task has finished.
        dropped_tasks.swap(ready_);
        dropped_timers.swap(timers_);
    }
    wake_.notify_all();
    // Joins without the lock, which threadLoop needs to leave its loop. A task that calls shutdown
    // skips the join, since a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

size_t Executor::runReady() {
    if (mode_ != Mode::MANUAL) {
        return 0;
    }
    size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shut_down_ || !takeNext(virtual_now_, task)) {
                return ran;
            }
        }
        run(task);
        ++ran;
    }
}

void Executor::advance(std::chrono::milliseconds by) {
    if (mode_ != Mode::MANUAL) {
        return;
    }
    TimePoint target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = virtual_now_ + by;
    }
    for (;;) {
        runReady();
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_ || timers_.empty() || timers_.begin()->first > target) {
            virtual_now_ = target;
            break;
        }
        if (timers_.begin()->first > virtual_now_) {
            // Steps the clock from deadline to deadline, so each task sees its own due time. With
            // advance(100) and a timer at 10 whose task schedules another 40 later, the clock
            // stops at 10, 50 and then 100.
            virtual_now_ = timers_.begin()->first;
        }
    }
    runReady();
}

bool Executor::hasPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ready_.empty() || !timers_.empty();
}

bool Executor::nextDeadline(TimePoint& deadline) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty()) {
        return false;
    }
    deadline = timers_.begin()->first;
    return true;
}

// The caller holds the mutex. Due timers go before posted tasks, earliest deadline first.
bool Executor::takeNext(TimePoint at, Task& task) {
    if (!timers_.empty() && timers_.begin()->first <= at) {
        task = std::move(timers_.begin()->second.task);
        timers_.erase(timers_.begin());
        return true;
    }
    if (!ready_.empty()) {
        task = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }
    return false;
}

void Executor::run(Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        common::Logger::getInstance().error(std::string("[Executor] Task failed: ") + e.what());
    } catch (...) {
        common::Logger::getInstance().error("[Executor] Task failed with an unknown exception");
    }
    // Whatever the task held is released here, on the executor, not later under the lock.
    task = nullptr;
}

void Executor::threadLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shut_down_) {
        Task task;
        if (takeNext(Clock::now(), task)) {
            lock.unlock();
            run(task);
            lock.lock();
            continue;
        }
        if (timers_.empty()) {
            wake_.wait(lock);
        } else {
            // An early or spurious wake-up is harmless, as the loop looks again; schedule notifies
            // because a new timer may be due before this one.
            wake_.wait_until(lock, timers_.begin()->first);
        }
    }
}

}  // namespace parlen::service
