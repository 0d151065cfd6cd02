// The controller's executor: order of tasks and timers, cancellation, virtual time in manual mode,
// and in thread mode one thread of its own, failures confined to their task, and a shutdown that
// waits only for the task in hand.

#include "service/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/deadline_timer.h"
#include "support/wait.h"

namespace parlen::service {
namespace {

using namespace std::chrono_literals;
using parlen::test::waitUntil;

// What ran, in order, with the executor's clock relative to the start of the test.
class Trace {
public:
    explicit Trace(Executor& executor) : executor_(executor), origin_(executor.now()) {}
    std::function<void()> note(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - origin_);
            entries_.push_back(name + "@" + std::to_string(at.count()));
        };
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    Executor& executor_;
    Executor::TimePoint origin_;
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

TEST(ExecutorManual, TimersRunAtTheirDeadlinesInOrderAndDueTimersBeforePostedTasks) {
    Executor executor(Executor::Mode::MANUAL);
    Trace trace(executor);
    executor.schedule(30ms, trace.note("c"));
    executor.schedule(10ms, trace.note("a"));
    executor.schedule(10ms, trace.note("b"));  // same deadline: after the one scheduled first
    executor.schedule(0ms, trace.note("due"));
    executor.post(trace.note("posted-1"));
    executor.post(trace.note("posted-2"));
    EXPECT_EQ(executor.runReady(), 3u);
    EXPECT_EQ(trace.entries(), (std::vector<std::string>{"due@0", "posted-1@0", "posted-2@0"}));

    // A timer scheduled by a task during the advance runs within it when it falls inside.
    executor.schedule(5ms, [&] { executor.schedule(10ms, trace.note("chained")); });
    executor.advance(20ms);
    EXPECT_EQ(trace.entries(), (std::vector<std::string>{"due@0", "posted-1@0", "posted-2@0", "a@10", "b@10",
                                                         "chained@15"}));
    EXPECT_EQ(executor.now() - Executor::TimePoint{}, 20ms);
    executor.advance(10ms);
    EXPECT_EQ(trace.entries().back(), "c@30");
    EXPECT_FALSE(executor.hasPending());
}

TEST(ExecutorManual, CancelledTimersNeverRunAndShutdownDropsEverything) {
    Executor executor(Executor::Mode::MANUAL);
    Trace trace(executor);
    const auto first = executor.schedule(10ms, trace.note("first"));
    executor.schedule(20ms, trace.note("second"));
    EXPECT_TRUE(executor.cancel(first));
    EXPECT_FALSE(executor.cancel(first));
    EXPECT_FALSE(executor.cancel(0));
    executor.advance(20ms);
    EXPECT_EQ(trace.entries(), std::vector<std::string>{"second@20"});

    // A slot replaces its waiting run; a run that happened cannot be cancelled.
    DeadlineTimer slot(executor);
    slot.start(10ms, trace.note("replaced"));
    slot.start(10ms, trace.note("slot"));
    EXPECT_TRUE(slot.isPending());
    executor.advance(10ms);
    EXPECT_FALSE(slot.isPending());
    EXPECT_FALSE(slot.cancel());
    EXPECT_EQ(trace.entries().back(), "slot@30");

    executor.post(trace.note("dropped"));
    executor.schedule(1ms, trace.note("dropped-timer"));
    executor.shutdown();
    EXPECT_FALSE(executor.hasPending());
    EXPECT_FALSE(executor.post(trace.note("late")));
    EXPECT_EQ(executor.schedule(1ms, trace.note("late-timer")), 0u);
    executor.advance(1s);
    EXPECT_EQ(trace.entries().size(), 2u);
}

TEST(ExecutorThread, RunsTasksInOrderOnOneThreadOfItsOwnAndTimersNoEarlier) {
    Executor executor;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        executor.post([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    const auto scheduled = std::chrono::steady_clock::now();
    std::atomic<int64_t> fired_after_ms{-1};
    executor.schedule(50ms, [&] {
        fired_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               scheduled).count();
    });
    ASSERT_TRUE(waitUntil([&] { return fired_after_ms.load() >= 0; }, 5s));
    EXPECT_GE(fired_after_ms.load(), 50);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 100);
}

TEST(ExecutorThread, AFailingTaskEndsAloneAndShutdownWaitsOnlyForTheTaskInHand) {
    Executor executor;
    std::atomic<bool> after_failure{false};
    executor.post([] { throw std::runtime_error("boom"); });
    executor.post([&] { after_failure = true; });
    ASSERT_TRUE(waitUntil([&] { return after_failure.load(); }, 5s));

    std::atomic<bool> in_task{false};
    std::atomic<bool> task_done{false};
    std::atomic<bool> dropped_ran{false};
    executor.post([&] {
        in_task = true;
        std::this_thread::sleep_for(30ms);
        task_done = true;
    });
    executor.post([&] { dropped_ran = true; });
    executor.schedule(1h, [&] { dropped_ran = true; });
    ASSERT_TRUE(waitUntil([&] { return in_task.load(); }, 5s));
    const auto started = std::chrono::steady_clock::now();
    executor.shutdown();
    // The task in hand finished; what waited behind it, an hour-long timer too, is dropped. The
    // bound is far past the task's 30 ms, for a loaded machine under ThreadSanitizer, and far short of the
    // timer.
    EXPECT_TRUE(task_done.load());
    EXPECT_FALSE(dropped_ran.load());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(executor.post([] {}));
    executor.shutdown();
}

}  // namespace
}  // namespace parlen::service
