#pragma once

// A gate between a callback held elsewhere and the object it calls. The event bus copies a
// subscriber's callback before delivering, so a delivery can still be under way, or can begin,
// after the subscriber has unsubscribed. The callback holds the gate by shared ownership and calls
// through it; close() waits for a call in progress and turns every later call into a no-op, after
// which the target may be destroyed.

#include <functional>
#include <mutex>

namespace parlen::service {

class HandlerGate {
public:
    // Runs handler unless the gate is closed. Calls are serialised: a handler must not call
    // through the same gate (it would wait for itself).
    void call(const std::function<void()>& handler);

    // Returns once no call is in progress; later calls do nothing. Must not be called from a
    // handler running through this gate.
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
};

}  // namespace parlen::service
