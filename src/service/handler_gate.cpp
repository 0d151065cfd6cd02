/*
 * Holds one mutex across both the open check and the handler, so closing cannot slip in between.
 */
#include "service/handler_gate.h"

namespace parlen::service {

void HandlerGate::call(const std::function<void()>& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        handler();
    }
}

void HandlerGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

}  // namespace parlen::service
