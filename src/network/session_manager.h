#pragma once

// Bookkeeping of the one dialog session at a time: whether it is active, its id, when it started.
// A session starts with the id "pending"; the first id from the backend replaces it and then stays.
// Start and end are published on the event bus (SESSION_START, SESSION_END with the reason).
//
// Any thread may call anything. Every operation but isSessionActive holds one recursive lock,
// also while the callbacks run and the events are published: a callback must not wait for
// another thread that uses this manager.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/event_bus.h"

namespace parlen::network {

class SessionManager {
public:
    using SessionStartCallback = std::function<void(const std::string& session_id)>;
    using SessionEndCallback = std::function<void(const std::string& session_id, const std::string& reason)>;

    static inline const std::string PENDING_SESSION_ID = "pending";

    explicit SessionManager(common::EventBus& event_bus);
    // Ends an active session with the reason "shutdown".
    ~SessionManager();

    // Ends an active session with "new_session" first. A session starts as "pending"; the
    // backend's id is adopted with setSessionId.
    void startSession();
    // Nothing when no session is active. The id is kept.
    void endSession(const std::string& reason);
    // Empty before the first session; the last id after a session has ended.
    std::string getCurrentSessionId() const;
    bool isSessionActive() const;
    // Adopts the backend's id while the session is still "pending" (or already has this id);
    // any other change is refused with a warning on standard error.
    void setSessionId(const std::string& session_id);
    void setSessionStartCallback(SessionStartCallback callback);
    void setSessionEndCallback(SessionEndCallback callback);
    // Milliseconds since the start of the active session; 0 when none is active.
    int64_t getSessionDuration() const;

    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

private:
    void publishSessionEvent(common::EventType type, const std::string& data);

    common::EventBus& event_bus_;
    mutable std::recursive_mutex mutex_;
    std::string session_id_;
    std::atomic<bool> active_{false};
    std::chrono::system_clock::time_point start_time_;
    SessionStartCallback start_callback_;
    SessionEndCallback end_callback_;
};

}  // namespace parlen::network
