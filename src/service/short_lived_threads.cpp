/*
 * Runs each task on its own std::thread and pairs that thread with a shared finished flag, by
 * which later start() calls find the threads to join.
 */
#include "service/short_lived_threads.h"

#include <exception>
#include <string>
#include <utility>

#include "common/logger.h"

namespace parlen::service {

ShortLivedThreads::~ShortLivedThreads() {
    joinAll();
}

void ShortLivedThreads::start(std::function<void()> task) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([task = std::move(task), finished] {
        try {
            task();
        } catch (const std::exception& e) {
            common::Logger::getInstance().error(std::string("[Thread] Delayed task failed: ") + e.what());
        }
        // Last touch of shared state: from here on the thread only unwinds.
        finished->store(true);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that calls start() from its own task still has its flag unset, so it is not asked
    // to join itself.
    joinFinished();
    workers_.push_back(Worker{std::move(thread), std::move(finished)});
}

void ShortLivedThreads::joinAll() {
    for (;;) {
        std::list<Worker> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapped out so that the joins run without mutex_, which a task still running may
            // need for start().
            taken.swap(workers_);
        }
        if (taken.empty()) {
            return;
        }
        for (auto& worker : taken) {
            worker.thread.join();
        }
    }
}

void ShortLivedThreads::joinFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace parlen::service
