#pragma once

// The owner of the dialog controller's short-lived threads (delayed transitions, the queue idle
// timer). Each task runs on a thread of its own; a finished thread is joined the next time a task
// is started, and joinAll() joins the rest, so no task outlives the object that runs it.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace parlen::service {

class ShortLivedThreads {
public:
    ShortLivedThreads() = default;
    // Joins every thread: the tasks must end on their own (they are short by contract).
    ~ShortLivedThreads();

    // Runs task on a new thread. Any thread may call it, one of these threads too. An exception
    // that leaves the task is logged and ends only that thread.
    void start(std::function<void()> task);

    // Waits until every thread has ended, also those started by a task meanwhile.
    // Must not be called from one of these threads (it would wait for itself).
    void joinAll();

    ShortLivedThreads(const ShortLivedThreads&) = delete;
    ShortLivedThreads& operator=(const ShortLivedThreads&) = delete;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Caller holds mutex_.
    void joinFinished();

    std::mutex mutex_;
    std::list<Worker> workers_;
};

}  // namespace parlen::service
