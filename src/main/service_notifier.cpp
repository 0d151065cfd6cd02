/*
 * Turns the service's start, stop and regular signs of life into sd_notify datagrams. The
 * constructor reads the environment once; ready, stopping and alive then build their message under
 * send_mutex_ and hand it to send, which drops it when no socket was named. last_status_ carries
 * the latest text from call to call so that alive repeats none, and stopping_, once set, is not
 * reset.
 */
#include "main/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/logger.h"

namespace parlen::main {

namespace {

common::Logger& logger() {
    return common::Logger::getInstance();
}

// One line of sd_notify's newline-separated assignments: a newline would start another.
std::string statusLine(const std::string& status) {
    std::string line = status;
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return "STATUS=" + line;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    // The first argument 0 keeps the variables in the environment. A negative result is a negated
    // errno code, hence strerror(-watchdog); zero means no watchdog was asked for and passes
    // silently.
    const int watchdog = sd_watchdog_enabled(0, &usec);
    if (watchdog > 0 && usec > 0) {
        watchdog_timeout_ = std::chrono::microseconds(usec);
    } else if (watchdog < 0) {
        logger().warn(std::string("[Service] Ignoring the watchdog settings of the environment: ") +
                      std::strerror(-watchdog));
    }
}

void ServiceNotifier::ready(const std::string& status) {
    const std::lock_guard<std::mutex> lock(send_mutex_);
    // Kept whether or not the datagram gets through, so a later alive with the same text sends no
    // STATUS=.
    last_status_ = status;
    send("READY=1\n" + statusLine(status));
}

void ServiceNotifier::stopping(const std::string& status) {
    const std::lock_guard<std::mutex> lock(send_mutex_);
    stopping_ = true;
    last_status_ = status;
    send("STOPPING=1\n" + statusLine(status));
}

void ServiceNotifier::alive(const std::string& status, bool pet) {
    const std::lock_guard<std::mutex> lock(send_mutex_);
    std::string message;
    if (watchdog_timeout_ && pet) {
        message = "WATCHDOG=1";
    }
    if (status != last_status_ && !stopping_) {
        last_status_ = status;
        // A newline joins the two assignments only when both are present:
        // "WATCHDOG=1\nSTATUS=Idle" with a pet, plain "STATUS=Idle" without one.
        message += (message.empty() ? "" : "\n") + statusLine(status);
    }
    if (!message.empty()) {
        send(message);
    }
}

void ServiceNotifier::send(const std::string& message) {
    if (!enabled_) {
        return;
    }
    const int result = sd_notify(0, message.c_str());
    if (result < 0 && !failure_logged_) {
        failure_logged_ = true;
        logger().warn(std::string("[Service] Cannot notify systemd (") + std::strerror(-result) +
                      "); the service goes on without telling it");
    }
}

}  // namespace parlen::main
