/*
 * Keeps the current dialog state and decides which changes to it are accepted. The constructor
 * fills a table of allowed state pairs; a change request is looked up there, and an accepted one
 * is stored, added to the history and passed to the observers, in that order. One mutex covers the
 * history, the observers and each change, while the state itself is atomic, so the plain getters
 * read it without the lock.
 */
#include "common/state_machine.h"

namespace parlen::common {

namespace {

std::string nameOf(DialogState state) {
    switch (state) {
        case DialogState::IDLE: return "IDLE";
        case DialogState::AWAKENED: return "AWAKENED";
        case DialogState::LISTENING: return "LISTENING";
        case DialogState::WAITING_TTS: return "WAITING_TTS";
        case DialogState::PLAYING_TTS: return "PLAYING_TTS";
        case DialogState::EXECUTING_CONTROL: return "EXECUTING_CONTROL";
        case DialogState::INTERRUPTED: return "INTERRUPTED";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "UNKNOWN";
}

}  // namespace

DialogStateMachine::DialogStateMachine(DialogState initial) : current_state_(initial) {
    initializeTransitionTable();
}

void DialogStateMachine::initializeTransitionTable() {
    using S = DialogState;
    const std::pair<S, S> specific[] = {
        {S::IDLE, S::AWAKENED},
        {S::AWAKENED, S::LISTENING},
        {S::LISTENING, S::WAITING_TTS},
        {S::LISTENING, S::PLAYING_TTS},
        {S::LISTENING, S::EXECUTING_CONTROL},
        {S::WAITING_TTS, S::PLAYING_TTS},
        {S::WAITING_TTS, S::INTERRUPTED},
        {S::PLAYING_TTS, S::INTERRUPTED},
        {S::PLAYING_TTS, S::LISTENING},
        {S::EXECUTING_CONTROL, S::LISTENING},
        {S::INTERRUPTED, S::AWAKENED},
    };
    for (const auto& pair : specific) {
        transitions_[pair] = true;
    }
    // Relies on the states being numbered without gaps from 0 and INTERRUPTED being the last; a
    // state added after it would get no way back to IDLE here.
    for (int state = 0; state <= static_cast<int>(S::INTERRUPTED); ++state) {
        transitions_[{static_cast<S>(state), S::IDLE}] = true;
    }
}

bool DialogStateMachine::transition(DialogState new_state, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    const DialogState current = current_state_.load();
    // Comes before the lookup because, apart from IDLE to IDLE, the table holds no pair of a state
    // with itself. Nothing is recorded and no observer runs.
    if (new_state == current) {
        return true;
    }
    auto found = transitions_.find({current, new_state});
    if (found == transitions_.end() || !found->second) {
        return false;
    }
    // Stored before the observers run, so one that reads the state already sees the new value.
    current_state_.store(new_state);
    history_.push_back({current, new_state, std::chrono::system_clock::now(), reason});
    if (history_.size() > MAX_HISTORY) {
        history_.pop_front();
    }
    notifyCallbacks(current, new_state, reason);
    return true;
}

bool DialogStateMachine::canTransitionTo(DialogState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = transitions_.find({current_state_.load(), state});
    return found != transitions_.end() && found->second;
}

DialogState DialogStateMachine::getCurrentState() const {
    return current_state_.load();
}

std::string DialogStateMachine::getCurrentStateName() const {
    return stateToString(current_state_.load());
}

bool DialogStateMachine::isInDialogMode() const {
    return current_state_.load() != DialogState::IDLE;
}

bool DialogStateMachine::canBeInterrupted() const {
    return current_state_.load() == DialogState::PLAYING_TTS;
}

void DialogStateMachine::forceReset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Skips the table, and records and notifies even when the state was already IDLE.
    const DialogState previous = current_state_.exchange(DialogState::IDLE);
    const std::string reason = "Force reset";
    history_.push_back({previous, DialogState::IDLE, std::chrono::system_clock::now(), reason});
    notifyCallbacks(previous, DialogState::IDLE, reason);
}

uint32_t DialogStateMachine::registerCallback(StateCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = next_callback_id_++;
    callbacks_[id] = std::move(callback);
    return id;
}

void DialogStateMachine::unregisterCallback(uint32_t id) {
    // Waits for a notification in progress on another thread, so the callback does not run after
    // this returns.
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(id);
}

std::vector<StateTransition> DialogStateMachine::getTransitionHistory(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 5 entries, a count of 2 takes 2, while 0 or 9 takes all 5; the limit keeps the iterator
    // below within the history.
    const size_t take = (count == 0 || count >= history_.size()) ? history_.size() : static_cast<size_t>(count);
    return std::vector<StateTransition>(history_.rbegin(), history_.rbegin() + static_cast<std::ptrdiff_t>(take));
}

std::string DialogStateMachine::stateToString(DialogState state) {
    return nameOf(state);
}

std::string DialogStateMachine::refusalText(DialogState from, DialogState to) {
    return "Invalid state transition from " + nameOf(from) + " to " + nameOf(to);
}

void DialogStateMachine::notifyCallbacks(DialogState old_state, DialogState new_state, const std::string& reason) {
    // Runs in ascending id order. An exception from an observer skips the later ones and reaches
    // the requester with the new state already in force.
    for (const auto& [id, callback] : callbacks_) {
        if (callback) {
            callback(old_state, new_state, reason);
        }
    }
}

}  // namespace parlen::common
