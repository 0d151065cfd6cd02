#pragma once

// The parlen service as one object: configuration, logging, the optional performance monitor, the
// event bus, the real modules and the dialog controller that drives them, the heartbeat for
// systemd and the fleet metrics' writer. run() starts it and waits until the controller stops or a
// signal arrives; the destructor releases what run() made, each part before what it uses.
//
// The controller's start-up (initialize and start: the robot, the backend's connect wait, the
// board, the sound card) runs on a thread of its own while run() waits for signals, so that a
// signal during start-up stops the service at once: the controller's stop cuts start-up short,
// and a start-up step that does not end soon after is reported and left behind.
//
// Under systemd (Type=notify) it reports READY=1 once the controller has started (also when a
// sound device is away: the service works as soon as it appears) and STOPPING=1 when it stops; the
// heartbeat on the controller's executor pets the watchdog while no sound thread is stuck in a
// driver call, nor the network thread in one step, beyond STUCK_BOUND, and keeps the STATUS= line
// current, sound devices that are away included.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/config.h"

namespace parlen::common {
class EventBus;
class PerformanceMonitor;
}  // namespace parlen::common

namespace parlen::service {
class DialogController;
class FleetMetrics;
class MetricsWriter;
}  // namespace parlen::service

namespace parlen::main {

class ServiceNotifier;

class Service {
public:
    static constexpr const char* VERSION = "1.0.0";

    // Routes SIGINT and SIGTERM to the service's wait: a signal that arrives before run() waits is
    // kept and acted on as soon as the controller exists. Once, before anything else; false when
    // the handlers cannot be installed.
    static bool installSignalHandlers();

    Service();
    // Releases the metrics' writer and the monitor, then the controller (with its modules), then
    // the bus, before static destruction: the log, which their destructors still use, goes then.
    ~Service();

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Loads the configuration, sets up logging, starts the service and waits. The process's exit
    // status: 0 when the controller stopped by itself, 1 when the configuration or the start-up
    // failed, the signal's number when one stopped it. Once. A start-up still running 500 ms
    // after a signal's stop ends the process from here, with the signal's number and without the
    // destructors of its objects, which start-up still uses.
    int run(const std::string& config_path);

    // Whether a signal stopped the service; for the exit after the destructor.
    bool stoppedOnSignal() const { return stopped_on_signal_; }

private:
    enum class StartupResult { RUNNING, STARTED, FAILED };

    void setUpLogging(const std::string& config_path);
    // Builds the modules and the controller, starts them and waits; run()'s status.
    int serve();
    // Runs on the start-up thread; the controller exists until the thread has been joined.
    void runStartup();
    // Waits at most `bound` for the start-up thread to end and joins it; false when it is still
    // running. Signals that arrive meanwhile are dropped: the shutdown is under way.
    bool joinStartup(std::chrono::milliseconds bound);
    int stopOnSignal(int signal_number);

    common::Config config_;
    // Created once the log is set up; does nothing when systemd did not start the service.
    std::shared_ptr<ServiceNotifier> notifier_;
    // The dialog counts into the metrics whether or not a file is written.
    std::shared_ptr<service::FleetMetrics> metrics_;
    // The bus outlives the controller and its modules, which publish and subscribe on it.
    std::unique_ptr<common::EventBus> event_bus_;
    std::unique_ptr<service::DialogController> controller_;
    std::unique_ptr<common::PerformanceMonitor> monitor_;
    // Reads the controller's modules, so it goes before them.
    std::unique_ptr<service::MetricsWriter> metrics_writer_;

    // The start-up thread and what it came to. Written by that thread, read by run() once it has
    // learnt from the signal pipe that start-up ended (or, for the result alone, at any time).
    std::thread startup_thread_;
    std::atomic<StartupResult> startup_result_{StartupResult::RUNNING};
    std::optional<std::string> startup_fatal_error_;  // what the exception that ended start-up said
    // Set by the shutdown before it stops the controller: start-up then skips a start not yet begun.
    std::atomic<bool> shutting_down_{false};
    bool stopped_on_signal_ = false;
};

}  // namespace parlen::main
