#pragma once

// The dialog state: a fixed table of allowed transitions, a bounded history and observers.
// Observers run on the thread that requested the transition, with the lock held: an observer may
// read the state but must not call transition, forceReset or any other locking operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace parlen::common {

struct StateTransition {
    DialogState from;
    DialogState to;
    std::chrono::system_clock::time_point timestamp;
    std::string reason;
};

class DialogStateMachine {
public:
    using StateCallback = std::function<void(DialogState old_state, DialogState new_state, const std::string& reason)>;

    explicit DialogStateMachine(DialogState initial = DialogState::IDLE);

    // False, and nothing changes, for a pair not in the table; the caller reports the refusal
    // (refusalText). A transition to the current state is true and does nothing.
    bool transition(DialogState new_state, const std::string& reason);
    bool canTransitionTo(DialogState state);
    DialogState getCurrentState() const;
    std::string getCurrentStateName() const;
    bool isInDialogMode() const;
    bool canBeInterrupted() const;
    void forceReset();

    uint32_t registerCallback(StateCallback callback);
    void unregisterCallback(uint32_t id);
    // Newest first; everything when count is 0 or not smaller than the history.
    std::vector<StateTransition> getTransitionHistory(uint64_t count = 0);

    static std::string stateToString(DialogState state);
    // "Invalid state transition from <from> to <to>".
    static std::string refusalText(DialogState from, DialogState to);

private:
    static constexpr size_t MAX_HISTORY = 100;

    void initializeTransitionTable();
    void notifyCallbacks(DialogState old_state, DialogState new_state, const std::string& reason);

    std::mutex mutex_;
    std::atomic<DialogState> current_state_;
    std::map<std::pair<DialogState, DialogState>, bool> transitions_;
    std::deque<StateTransition> history_;
    std::map<uint32_t, StateCallback> callbacks_;
    uint32_t next_callback_id_ = 1;
};

}  // namespace parlen::common
