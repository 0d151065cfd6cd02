/*
 * Delivers events to subscribed callbacks, either on the publisher's thread or through a priority
 * queue emptied by one worker. The worker hands each event to publishSync, so both routes share
 * the same lookup and exception handling. mutex_ guards the queue and the subscriber table but is
 * released before callbacks run. running_ starts and ends the worker, and events can be queued
 * while it is not running.
 */
#include "common/event_bus.h"

#include <exception>
#include <iostream>

namespace parlen::common {

// The time is taken at construction, not at publishing, and decides the order among events of
// equal priority.
Event::Event(EventType type, EventPriority priority)
    : type(type), priority(priority), timestamp(std::chrono::system_clock::now()) {}

Event::Event(EventType type, std::any data, EventPriority priority)
    : type(type), priority(priority), data(std::move(data)), timestamp(std::chrono::system_clock::now()) {}

// priority_queue keeps its greatest element on top, so "less" means delivered later. HIGH (2)
// beats NORMAL (1); at equal priority the later timestamp counts as less. Equal timestamps leave
// the order open.
bool EventBus::EventComparator::operator()(const Event& a, const Event& b) const {
    if (a.priority != b.priority) {
        return a.priority < b.priority;
    }
    return a.timestamp > b.timestamp;
}

EventBus::~EventBus() {
    // Must come before the lock: the worker may need the mutex to finish, so joining it while
    // holding the mutex could deadlock.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = {};
    subscribers_.clear();
}

uint32_t EventBus::subscribe(EventType type, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One counter serves all event types, which is why unsubscribe can look for an id without
    // knowing its type.
    const uint32_t id = next_id_++;
    auto& callbacks = subscribers_[type];
    callbacks[id] = std::move(callback);
    std::cout << "[EventBus] Subscribed to " << eventTypeToString(type) << " with ID " << id
              << ", total subscribers: " << callbacks.size() << std::endl;
    return id;
}

std::vector<uint32_t> EventBus::subscribe(const std::vector<EventType>& types, Callback callback) {
    std::vector<uint32_t> ids;
    ids.reserve(types.size());
    for (EventType type : types) {
        // The inner call locks for itself, so no lock may be held here. Each entry gets its own id
        // and copy of the callback; a type listed twice is delivered twice.
        ids.push_back(subscribe(type, callback));
    }
    return ids;
}

void EventBus::unsubscribe(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [type, callbacks] : subscribers_) {
        // Erasing an unknown id does nothing. The type's map stays even when empty, so publishSync
        // then logs 0 subscribers.
        callbacks.erase(id);
    }
}

void EventBus::unsubscribe(const std::vector<uint32_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t id : ids) {
        for (auto& [type, callbacks] : subscribers_) {
            callbacks.erase(id);
        }
    }
}

void EventBus::publish(const Event& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push(event);
    }
    // Signalled after the lock is released, so the woken worker does not have to wait for it.
    queue_signal_.notify_one();
}

void EventBus::publishSync(const Event& event) {
    // Working on copies lets a callback subscribe, unsubscribe or publish without locking the
    // mutex twice.
    std::vector<Callback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = subscribers_.find(event.type);
        if (found == subscribers_.end()) {
            std::cout << "[EventBus] publishSync: " << eventTypeToString(event.type) << ", NO subscribers found!"
                      << std::endl;
        } else {
            std::cout << "[EventBus] publishSync: " << eventTypeToString(event.type) << ", "
                      << found->second.size() << " subscribers found" << std::endl;
            for (const auto& [id, callback] : found->second) {
                callbacks.push_back(callback);
            }
        }
    }
    for (const auto& callback : callbacks) {
        // Calling an empty std::function would throw, so it is skipped.
        if (!callback) {
            continue;
        }
        // A throwing subscriber must not take the worker (or the publisher) down with it, nor keep
        // the event from the subscribers after it.
        try {
            callback(event);
        } catch (const std::exception& e) {
            std::cerr << "[EventBus] Subscriber of " << eventTypeToString(event.type) << " threw: " << e.what()
                      << std::endl;
        } catch (...) {
            std::cerr << "[EventBus] Subscriber of " << eventTypeToString(event.type)
                      << " threw an unknown exception" << std::endl;
        }
    }
}

void EventBus::start() {
    // The exchange makes a second start do nothing; assigning over a thread that is still joinable
    // would end the program.
    if (running_.exchange(true)) {
        return;
    }
    worker_ = std::thread(&EventBus::processEvents, this);
}

void EventBus::stop() {
    if (!running_.exchange(false)) {
        return;
    }
    {
        // Taking the lock orders the flag change with the worker's check before it waits.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    queue_signal_.notify_all();
    if (worker_.joinable()) {
        // Waits for a callback in progress to return, so a slow subscriber delays the stop.
        worker_.join();
    }
}

bool EventBus::isRunning() const {
    return running_.load();
}

void EventBus::clearQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = {};
}

uint64_t EventBus::getQueueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::string EventBus::eventTypeToString(EventType type) {
    switch (type) {
        case EventType::WAKEUP_DETECTED: return "WAKEUP_DETECTED";
        case EventType::SESSION_START: return "SESSION_START";
        case EventType::SESSION_END: return "SESSION_END";
        case EventType::ROBOT_MOTION_START: return "ROBOT_MOTION_START";
        case EventType::ROBOT_MOTION_END: return "ROBOT_MOTION_END";
    }
    return "UNKNOWN";
}

void EventBus::processEvents() {
    while (running_.load()) {
        std::optional<Event> event;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queue_signal_.wait(lock, [this] { return !running_.load() || !queue_.empty(); });
            // Checked before the queue, so a stop wins over waiting events and leaves them queued.
            if (!running_.load()) {
                break;
            }
            if (!queue_.empty()) {
                // top() gives only a const reference, so the event is copied before pop destroys
                // it. The optional carries it out of the locked scope, and delivery happens
                // without the lock.
                event.emplace(queue_.top());
                queue_.pop();
            }
        }
        if (event) {
            publishSync(*event);
        }
    }
}

}  // namespace parlen::common
