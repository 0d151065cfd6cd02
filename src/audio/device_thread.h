#pragma once

// The thread that serves one sound device. A driver or plug-in call can hang for good (a sound
// server that is stuck holds its plug-in's lock), so the owner's stop waits for the thread only
// for a bound: a thread still inside a call then is left behind (detached), logged by name, and
// counted in abandonedThreads(), so that the process can end without waiting for it. Whatever a
// left-behind thread still touches must be held by it (shared), not by the owner.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace parlen::audio {

class DeviceThread {
public:
    // name is for the log: "capture", "playback".
    explicit DeviceThread(std::string name);
    // Joins a thread that has ended; one still running must have been stopped before.
    ~DeviceThread();

    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

    // Runs body on a new thread; the previous one must have been stopped.
    void start(std::function<void()> body);
    // Waits up to `bound` for the body to return, once it was told to by its own means. True when
    // it returned (the thread is joined, or there was none); false when it was left behind.
    // `stuck_in` names what the thread is inside, for the log.
    bool join(std::chrono::milliseconds bound, const std::string& stuck_in);
    bool joinable() const { return thread_.joinable(); }

    // Threads left behind in this process so far.
    static size_t abandonedThreads();

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    const std::string name_;
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

}  // namespace parlen::audio
