/*
 * Runs a chain of beats on the executor: each one asks the two sources, reports to the notifier,
 * then schedules its successor, so two beats never overlap. The state they share sits in one block
 * that the queued beat holds. The heartbeat object can therefore be a temporary, gone once start()
 * returns.
 */
#include "main/service_heartbeat.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"

namespace parlen::main {

struct ServiceHeartbeat::Beats {
    std::shared_ptr<ServiceNotifier> notifier;
    StatusSource status;
    WedgeSource wedge;
    std::chrono::milliseconds interval;
    std::string last_wedge;  // executor only
};

ServiceHeartbeat::ServiceHeartbeat(std::shared_ptr<ServiceNotifier> notifier, StatusSource status,
                                   WedgeSource wedge) {
    // Read before the next line moves the notifier away; it must not be null.
    const auto interval = intervalFor(notifier->watchdogTimeout());
    beats_ = std::make_shared<Beats>(Beats{std::move(notifier), std::move(status), std::move(wedge), interval, {}});
}

void ServiceHeartbeat::start(service::Executor& executor) {
    executor.post([beats = beats_, &executor] { beat(beats, executor); });
}

std::chrono::milliseconds ServiceHeartbeat::intervalFor(std::optional<std::chrono::microseconds> watchdog_timeout) {
    if (!watchdog_timeout) {
        return LONGEST_BEAT;
    }
    // A 1 s timeout gives 500 ms; 30 s gives 15 s, cut to 1000 ms; 1 µs truncates to 0, raised to
    // 1 ms.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_timeout / 2);
    return std::clamp(half, std::chrono::milliseconds(1), LONGEST_BEAT);
}

// On the executor, which therefore exists until this returns.
void ServiceHeartbeat::beat(const std::shared_ptr<Beats>& beats, service::Executor& executor) {
    const std::string wedge = beats->wedge();
    // Compares text, so an unchanged wedge is logged once, but one whose seconds advance is logged
    // again.
    if (wedge != beats->last_wedge) {
        if (!wedge.empty()) {
            common::Logger::getInstance().error("[Service] Not petting the watchdog: " + wedge);
        } else {
            common::Logger::getInstance().info("[Service] Petting the watchdog again: no thread is stuck");
        }
        beats->last_wedge = wedge;
    }
    const std::string status = beats->status();
    beats->notifier->alive(wedge.empty() ? status : status + "; " + wedge, wedge.empty());
    // After a shutdown the executor drops the beat, and with it the last reference to beats.
    executor.schedule(beats->interval, [beats, &executor] { beat(beats, executor); });
}

}  // namespace parlen::main
