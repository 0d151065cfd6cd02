#pragma once

// The service's publish/subscribe channel, created by main and handed to every module that
// publishes or subscribes. One worker thread delivers queued events one at a time, highest
// priority first and, within one priority, the earliest constructed first.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace parlen::common {

// What the modules publish: the detector its wake-ups, the session manager the dialog sessions'
// starts and ends, the robot the starts and ends of its motions.
enum class EventType : int32_t {
    WAKEUP_DETECTED = 0,
    SESSION_START = 1,
    SESSION_END = 2,
    ROBOT_MOTION_START = 3,
    ROBOT_MOTION_END = 4,
};

// A larger value is delivered earlier.
enum class EventPriority : int32_t {
    NORMAL = 1,
    HIGH = 2,
};

struct Event {
    EventType type;
    EventPriority priority;
    std::any data;  // the subscriber extracts it by its exact type
    std::chrono::system_clock::time_point timestamp;
    std::string source;

    Event(EventType type, EventPriority priority);
    Event(EventType type, std::any data, EventPriority priority);
};

class EventBus {
public:
    using Callback = std::function<void(const Event&)>;

    // Created with the worker not running; start() starts it.
    EventBus() = default;
    // Stops the worker (queued events are not delivered), then drops queue and subscribers.
    ~EventBus();

    uint32_t subscribe(EventType type, Callback callback);
    std::vector<uint32_t> subscribe(const std::vector<EventType>& types, Callback callback);
    void unsubscribe(uint32_t id);
    void unsubscribe(const std::vector<uint32_t>& ids);

    // Queues the event for the worker; never waits for a subscriber.
    void publish(const Event& event);
    // Delivers on the calling thread; callbacks run without the bus lock. A delivery copies the
    // callbacks first: one that is unsubscribed meanwhile may still receive this event.
    void publishSync(const Event& event);

    void start();
    // Joins the worker. Events still queued stay queued. Must not be called from a callback.
    void stop();
    bool isRunning() const;
    void clearQueue();
    uint64_t getQueueSize();

    static std::string eventTypeToString(EventType type);

    struct EventComparator {
        // True when a is delivered after b.
        bool operator()(const Event& a, const Event& b) const;
    };

    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

private:
    void processEvents();

    std::mutex mutex_;
    std::condition_variable queue_signal_;
    std::map<EventType, std::map<uint32_t, Callback>> subscribers_;
    std::priority_queue<Event, std::vector<Event>, EventComparator> queue_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    uint32_t next_id_ = 1;
};

}  // namespace parlen::common
