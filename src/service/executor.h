#pragma once

// A task queue with deadline timers, run one task at a time: the dialog controller's only thread.
// Every input of the controller is posted here and every timer of the dialog fires here, so the
// dialog logic never runs on two threads at once and needs no lock of its own.
//
// Two ways to run it:
//   THREAD   a thread of its own on the steady clock (the service);
//   MANUAL   no thread and a virtual clock: the caller runs what is due with runReady() and moves
//            time on with advance(), so tests drive timers deterministically and in no real time.
//
// Order: a timer whose deadline has come runs before tasks posted without delay; timers run in
// deadline order, those with the same deadline in the order they were scheduled; posted tasks run
// in the order posted.
//
// Threads: post, schedule and cancel from any thread. A task may post, schedule and cancel, and
// must not call shutdown (it would wait for itself). A timer cancelled on the executor's own
// thread never runs afterwards. An exception that leaves a task is logged and ends only that task.
// Lifetime: shutdown() is final: later posts are dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace parlen::service {

class Executor {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    enum class Mode { THREAD, MANUAL };

    // THREAD mode starts its thread at once.
    explicit Executor(Mode mode = Mode::THREAD);
    // shutdown().
    ~Executor();

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues task behind everything posted before it. False, and the task is dropped, after
    // shutdown.
    bool post(Task task);
    // Runs task once `delay` has passed on this executor's clock. The id serves cancel; 0 (and the
    // task dropped) after shutdown.
    TimerId schedule(std::chrono::milliseconds delay, Task task);
    // True when the timer was still waiting; it will not run. False for a timer that ran, runs
    // now, was cancelled before, or 0.
    bool cancel(TimerId timer);

    // The executor's clock: the steady clock, or the virtual one in MANUAL mode.
    TimePoint now() const;
    bool isManual() const { return mode_ == Mode::MANUAL; }

    // Drops every queued task and waiting timer, waits for the task that is running, if any, and
    // ends the thread. Returns as soon as that task has returned. Idempotent; not from a task.
    void shutdown();

    // MANUAL mode only (they do nothing in THREAD mode), from the caller's thread. runReady runs every task and due timer,
    // including what they post meanwhile, and returns how many ran. advance moves the virtual
    // clock on by `by`, running each timer at its own deadline on the way (and what is ready after
    // it), then what is ready at the end.
    size_t runReady();
    void advance(std::chrono::milliseconds by);
    // MANUAL mode: tasks queued or timers waiting (due or not).
    bool hasPending() const;
    // MANUAL mode: the deadline of the next waiting timer, if any.
    bool nextDeadline(TimePoint& deadline) const;

private:
    struct Timer {
        TimerId id;
        Task task;
    };

    // Takes the next task that may run at `at`: a due timer first, else the oldest posted task.
    // Caller holds mutex_. False when nothing may run.
    bool takeNext(TimePoint at, Task& task);
    void run(Task& task);
    void threadLoop();

    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::multimap<TimePoint, Timer> timers_;
    TimerId next_timer_id_ = 1;
    bool shut_down_ = false;
    TimePoint virtual_now_;  // MANUAL mode
    std::thread thread_;     // THREAD mode
};

}  // namespace parlen::service
