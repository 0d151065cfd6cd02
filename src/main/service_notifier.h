#pragma once

// What the service tells systemd about itself through sd_notify: READY=1 once it has started,
// STOPPING=1 when it stops, WATCHDOG=1 while it is alive, and a STATUS= line that
// `systemctl status` shows. Without NOTIFY_SOCKET in the environment (started by hand) every call
// does nothing.
//
// Threads: any; every call sends one datagram of its own. A failed send is logged once, as a
// warning, and the service goes on without.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace parlen::main {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET and the watchdog that systemd asks of this process (WATCHDOG_USEC, for
    // the process named by WATCHDOG_PID or, without it, for whichever reads it). Leaves the
    // environment as it is.
    ServiceNotifier();

    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // The watchdog time systemd asked for, nothing when it asked for none.
    std::optional<std::chrono::microseconds> watchdogTimeout() const { return watchdog_timeout_; }

    void ready(const std::string& status);
    // From then on alive sends no STATUS=, so that this status stays to the end.
    void stopping(const std::string& status);
    // WATCHDOG=1 when systemd asked for a watchdog and pet is true, with STATUS= when status
    // differs from the last one sent.
    void alive(const std::string& status, bool pet = true);

private:
    // Caller holds send_mutex_.
    void send(const std::string& message);

    bool enabled_ = false;
    std::optional<std::chrono::microseconds> watchdog_timeout_;
    // Orders the sends, so that no status is sent after the stop's.
    std::mutex send_mutex_;
    std::string last_status_;      // guarded by send_mutex_
    bool stopping_ = false;        // guarded by send_mutex_
    bool failure_logged_ = false;  // guarded by send_mutex_
};

}  // namespace parlen::main
