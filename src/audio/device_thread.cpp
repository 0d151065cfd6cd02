#include "audio/device_thread.h"

#include <atomic>
#include <utility>

#include "common/logger.h"

namespace parlen::audio {

namespace {

std::atomic<size_t> abandoned{0};

}  // namespace

DeviceThread::DeviceThread(std::string name) : name_(std::move(name)) {}

DeviceThread::~DeviceThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DeviceThread::start(std::function<void()> body) {
    done_ = std::make_shared<Done>();
    thread_ = std::thread([done = done_, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
}

bool DeviceThread::join(std::chrono::milliseconds bound, const std::string& stuck_in) {
    if (!thread_.joinable()) {
        return true;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(done_->mutex);
        done = done_->changed.wait_for(lock, bound, [this] { return done_->done; });
    }
    if (done) {
        thread_.join();
        return true;
    }
    ++abandoned;
    common::Logger::getInstance().error("[Audio] The " + name_ + " thread is stuck in " + stuck_in +
                                        " and did not end within " + std::to_string(bound.count()) +
                                        " ms; it is left behind");
    thread_.detach();
    return false;
}

size_t DeviceThread::abandonedThreads() {
    return abandoned;
}

}  // namespace parlen::audio
