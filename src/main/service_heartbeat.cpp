#include "main/service_heartbeat.h"

#include <algorithm>
#include <utility>

namespace parlen::main {

struct ServiceHeartbeat::Beats {
    std::shared_ptr<ServiceNotifier> notifier;
    StatusSource status;
    std::chrono::milliseconds interval;
};

ServiceHeartbeat::ServiceHeartbeat(std::shared_ptr<ServiceNotifier> notifier, StatusSource status) {
    const auto interval = intervalFor(notifier->watchdogTimeout());
    beats_ = std::make_shared<Beats>(Beats{std::move(notifier), std::move(status), interval});
}

void ServiceHeartbeat::start(service::Executor& executor) {
    executor.post([beats = beats_, &executor] { beat(beats, executor); });
}

std::chrono::milliseconds ServiceHeartbeat::intervalFor(std::optional<std::chrono::microseconds> watchdog_timeout) {
    if (!watchdog_timeout) {
        return LONGEST_BEAT;
    }
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_timeout / 2);
    return std::clamp(half, std::chrono::milliseconds(1), LONGEST_BEAT);
}

// On the executor, which therefore exists until this returns.
void ServiceHeartbeat::beat(const std::shared_ptr<Beats>& beats, service::Executor& executor) {
    beats->notifier->alive(beats->status());
    // After a shutdown the executor drops the beat, and with it the last reference to beats.
    executor.schedule(beats->interval, [beats, &executor] { beat(beats, executor); });
}

}  // namespace parlen::main
