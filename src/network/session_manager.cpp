/*
 * Tracks a single dialog session: startSession opens it under the placeholder id, setSessionId
 * swaps in the backend's id, and endSession closes it. Start and end both change the state first,
 * then run the callback, then publish the event, with the recursive mutex held throughout, so a
 * callback may call back into the manager on its own thread.
 */
#include "network/session_manager.h"

#include "common/log_excerpt.h"
#include "network/console_line.h"

namespace parlen::network {

using common::Event;
using common::EventPriority;
using common::EventType;

SessionManager::SessionManager(common::EventBus& event_bus) : event_bus_(event_bus) {}

SessionManager::~SessionManager() {
    if (active_) {
        endSession("shutdown");
    }
}

void SessionManager::startSession() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (active_) {
        printLine("Ending previous session: " + common::excerpt(session_id_));
        // The lock is already held here, which the recursive mutex permits. The old session's end
        // callback and event are issued before the fields below are overwritten for the new one.
        endSession("new_session");
    }
    session_id_ = PENDING_SESSION_ID;
    start_time_ = std::chrono::system_clock::now();
    active_ = true;
    printLine("[SessionManager] WebSocket connection session started: " + common::excerpt(session_id_));
    if (start_callback_) {
        start_callback_(session_id_);
    }
    publishSessionEvent(EventType::SESSION_START, "");
}

void SessionManager::endSession(const std::string& reason) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!active_) {
        return;
    }
    // A copy, because the end callback may start a new session, which overwrites session_id_ while
    // the callback still uses the ended id.
    const std::string ended_id = session_id_;
    // Cleared before the callback runs, so that an endSession() made from inside it returns at
    // once instead of reporting the same end twice.
    active_ = false;
    printLine("[SessionManager] Dialog session ended (reason: " + reason + ")");
    if (end_callback_) {
        end_callback_(ended_id, reason);
    }
    publishSessionEvent(EventType::SESSION_END, reason);
}

std::string SessionManager::getCurrentSessionId() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return session_id_;
}

bool SessionManager::isSessionActive() const {
    return active_;
}

void SessionManager::setSessionId(const std::string& session_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!active_) {
        printErrorLine("[SessionManager] Cannot set session_id: no active dialog session");
        return;
    }
    // From "pending", "a1" is adopted; "a1" again passes and changes nothing; "b2" after that is
    // refused.
    if (session_id_ != PENDING_SESSION_ID && session_id_ != session_id) {
        printErrorLine("[SessionManager] WARNING: Ignoring attempt to change session_id from " +
                       common::excerpt(session_id_) + " to " + common::excerpt(session_id));
        return;
    }
    printLine("[SessionManager] WebSocket session_id updated: " + common::excerpt(session_id_) + " -> " +
              common::excerpt(session_id) + " (for backend LLM context management)");
    session_id_ = session_id;
}

void SessionManager::setSessionStartCallback(SessionStartCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    start_callback_ = std::move(callback);
}

void SessionManager::setSessionEndCallback(SessionEndCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    end_callback_ = std::move(callback);
}

int64_t SessionManager::getSessionDuration() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // start_time_ keeps its value after the end, so without this check an ended session would seem
    // to go on growing.
    if (!active_) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start_time_)
        .count();
}

void SessionManager::publishSessionEvent(EventType type, const std::string& data) {
    Event event(type, EventPriority::NORMAL);
    event.source = "SessionManager";
    if (!data.empty()) {
        event.data = data;
    }
    event_bus_.publish(event);
}

}  // namespace parlen::network
