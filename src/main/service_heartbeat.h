#pragma once

// The service's heartbeat for systemd: a timer on the dialog controller's executor that pets the
// watchdog at every beat and sends the STATUS= line whenever its text has changed. The executor
// runs every dialog step, one at a time; a step that hangs holds the beats back, the watchdog
// pets stop and systemd restarts the service. A thread of the service that is stuck (the wedge
// source names it) stops the pets the same way, with the wedge in the log and in STATUS=. The
// beats end when the executor is shut down (the controller's stop) and do not keep the dialog's
// executor alive.
//
// Beats come every half watchdog time (systemd's advice), at most LONGEST_BEAT apart so that the
// status follows the dialog within a second.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/service_notifier.h"
#include "service/executor.h"

namespace parlen::main {

class ServiceHeartbeat {
public:
    // Run on the executor at every beat; they must return at once. The wedge source says which
    // thread is stuck, empty when none is.
    using StatusSource = std::function<std::string()>;
    using WedgeSource = std::function<std::string()>;

    static constexpr std::chrono::milliseconds LONGEST_BEAT{1000};

    ServiceHeartbeat(std::shared_ptr<ServiceNotifier> notifier, StatusSource status, WedgeSource wedge);

    // The first beat runs as soon as the executor is free, then the others. Once; the executor
    // must not be shut down yet (the beats would never run).
    void start(service::Executor& executor);

private:
    // Half the watchdog time, at most LONGEST_BEAT, at least 1 ms.
    static std::chrono::milliseconds intervalFor(std::optional<std::chrono::microseconds> watchdog_timeout);

    struct Beats;
    static void beat(const std::shared_ptr<Beats>& beats, service::Executor& executor);

    // Shared with the scheduled beat, which may outlive this object.
    std::shared_ptr<Beats> beats_;
};

}  // namespace parlen::main
