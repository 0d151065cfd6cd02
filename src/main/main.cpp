// Entry point of the parlen service: banner, configuration, logging, the optional performance
// monitor, the event bus, the real modules and the dialog controller that drives them; then it
// waits until the controller stops or a signal arrives.
//
// The controller's start-up (initialize and start: the robot, the backend's connect wait, the
// board, the sound card) runs on a thread of its own while the main thread waits for signals, so
// that a signal during start-up stops the service at once: the controller's stop cuts start-up
// short, and a start-up step that does not end soon after is reported and left behind.
//
// Under systemd (Type=notify) it reports READY=1 once the controller has started (also when a
// sound device is away: the service works as soon as it appears) and STOPPING=1 when it stops; the
// heartbeat on the controller's executor pets the watchdog while no sound thread is stuck in a
// driver call, nor the network thread in one step, beyond STUCK_BOUND, and keeps the STATUS= line current, sound devices that are
// away included.

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/config.h"
#include "common/event_bus.h"
#include "common/logger.h"
#include "common/performance_monitor.h"
#include "audio/device_thread.h"
#include "common/state_machine.h"
#include "main/service_heartbeat.h"
#include "main/service_notifier.h"
#include "main/turn_journal.h"
#include "network/websocket_client.h"
#include "service/event_file.h"
#include "service/fleet_metrics.h"
#include "service/metrics_writer.h"
#include "service/device_modules.h"
#include "service/dialog_controller.h"
#include "service/executor.h"
#include "wakeword/detector_module.h"

using parlen::common::Config;
using parlen::common::EventBus;
using parlen::common::Logger;
using parlen::common::LogLevel;
using parlen::common::PerformanceMonitor;
using parlen::main::ServiceHeartbeat;
using parlen::main::ServiceNotifier;
using parlen::service::DialogController;
using parlen::service::Executor;
using parlen::service::FleetMetrics;
using parlen::service::MetricsWriter;

namespace {

constexpr const char* VERSION = "1.0.0";
constexpr const char* DEFAULT_CONFIG_PATH = "../config/default_config.yaml";
#ifndef PARLEN_COMMIT
#define PARLEN_COMMIT "unknown"
#endif

// The bus outlives the controller and its modules, which publish and subscribe on it.
std::unique_ptr<EventBus> g_event_bus;
std::unique_ptr<DialogController> g_controller;
std::unique_ptr<PerformanceMonitor> g_monitor;
// Created once the log is set up; does nothing when systemd did not start the service.
std::shared_ptr<ServiceNotifier> g_notifier;
// The dialog counts into the metrics whether or not a file is written; the writer reads the
// controller's modules, so it goes before them.
std::shared_ptr<FleetMetrics> g_metrics;
std::unique_ptr<MetricsWriter> g_metrics_writer;

// Destroys the monitor, then the controller (with its modules), then the bus, before exit. Left to
// static destruction they would go after the log (a function-local static, created later and so
// destroyed earlier), which their destructors still use.
void releaseGlobals() {
    g_metrics_writer.reset();
    g_monitor.reset();
    g_controller.reset();
    g_event_bus.reset();
    g_metrics.reset();
}

// Calls releaseGlobals when main returns, whichever way.
class GlobalsRelease {
public:
    GlobalsRelease() = default;
    ~GlobalsRelease() { releaseGlobals(); }
    GlobalsRelease(const GlobalsRelease&) = delete;
    GlobalsRelease& operator=(const GlobalsRelease&) = delete;
};

// The asynchronous handler only writes the signal number into this pipe; the main thread reads it
// and runs the shutdown in ordinary thread context, where taking locks and allocating is safe. The
// start-up thread writes STARTUP_ENDED into it when it is done.
int g_signal_pipe[2] = {-1, -1};
constexpr unsigned char STARTUP_ENDED = 0;

// How long the shutdown waits for a start-up cut short by the controller's stop. It returns
// within milliseconds unless one of its steps hangs (a robot or device that never answers).
constexpr std::chrono::milliseconds STARTUP_END_WAIT{500};

enum class StartupResult { RUNNING, STARTED, FAILED };

// The start-up thread and what it came to. Written by that thread, read by the main thread once it
// has read STARTUP_ENDED from the pipe (or, for the result alone, at any time).
std::thread g_startup_thread;
std::atomic<StartupResult> g_startup_result{StartupResult::RUNNING};
std::optional<std::string> g_startup_fatal_error;  // what the exception that ended start-up said
// Set by the shutdown before it stops the controller: start-up then skips a start not yet begun.
std::atomic<bool> g_shutting_down{false};

void signalHandler(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

bool installSignalHandlers() {
    if (pipe(g_signal_pipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Waits up to timeout_ms (-1: without end) for a byte on the pipe: a signal number or
// STARTUP_ENDED. Nothing when none arrived in time.
std::optional<unsigned char> waitForWake(int timeout_ms) {
    pollfd descriptor{g_signal_pipe[0], POLLIN, 0};
    const int ready = poll(&descriptor, 1, timeout_ms);
    if (ready <= 0 || (descriptor.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    unsigned char byte = 0;
    if (read(g_signal_pipe[0], &byte, 1) != 1) {
        return std::nullopt;
    }
    return byte;
}

// Runs on the start-up thread; the controller exists until the thread has been joined.
void runStartup(DialogController& controller) {
    Logger& logger = Logger::getInstance();
    try {
        if (!controller.initialize()) {
            g_startup_result = StartupResult::FAILED;
        } else {
            logger.info("DialogController initialized successfully");
            if (!g_shutting_down) {
                logger.info("About to call g_controller->start()...");
                std::cout << "About to call g_controller->start()..." << std::endl;
                controller.start();  // returns early when the stop comes meanwhile
            }
            g_startup_result = StartupResult::STARTED;
        }
    } catch (const std::exception& e) {
        g_startup_fatal_error = e.what();
        g_startup_result = StartupResult::FAILED;
    }
    const unsigned char byte = STARTUP_ENDED;
    [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
}

// Waits at most `bound` for the start-up thread to end and joins it; false when it is still running.
// Signals that arrive meanwhile are dropped: the shutdown is under way.
bool joinStartup(std::chrono::milliseconds bound) {
    if (!g_startup_thread.joinable()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (g_startup_result == StartupResult::RUNNING) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        waitForWake(static_cast<int>(left.count()) + 1);
    }
    g_startup_thread.join();
    return true;
}

[[noreturn]] void shutdownOnSignal(int signal_number) {
    Logger& logger = Logger::getInstance();
    logger.info("Received signal " + std::to_string(signal_number) + ", shutting down...");
    g_notifier->stopping("Stopping on signal " + std::to_string(signal_number));
    g_shutting_down = true;
    if (g_metrics_writer) {
        g_metrics_writer->stop();
    }
    if (g_monitor) {
        g_monitor->stop();
    }
    if (g_controller) {
        g_controller->stop();
    }
    if (!joinStartup(STARTUP_END_WAIT)) {
        // Start-up still uses the controller and its modules: they cannot be released, and the
        // process ends without the destructors of its objects.
        logger.error("Start-up did not end within " + std::to_string(STARTUP_END_WAIT.count()) +
                     " ms of the stop; exiting without it");
        logger.info("Parlen shutdown complete");
        logger.flush();
        std::cout.flush();
        std::_Exit(signal_number);
    }
    logger.info("Parlen shutdown complete");
    logger.flush();
    releaseGlobals();
    if (parlen::audio::DeviceThread::abandonedThreads() > 0) {
        // A sound thread left stuck in a driver call: the exit handlers of the sound libraries
        // could wait for it, so the process ends without them.
        logger.flush();
        std::cout.flush();
        std::_Exit(signal_number);
    }
    std::exit(signal_number);
}

LogLevel levelFromText(const std::string& text) {
    static const std::map<std::string, LogLevel> levels = {
        {"trace", LogLevel::TRACE}, {"debug", LogLevel::DEBUG}, {"info", LogLevel::INFO},
        {"warn", LogLevel::WARN},   {"error", LogLevel::ERROR}, {"critical", LogLevel::CRITICAL},
    };
    auto found = levels.find(text);
    return found == levels.end() ? LogLevel::INFO : found->second;
}

// A thread that must make progress and has not for this long is stuck, not slow: opening a sound
// device takes well under a second, every other driver call of the sound threads is bounded by
// their own waits of 50 ms, and the network thread comes round to a timer of its own every 250 ms.
constexpr std::chrono::milliseconds STUCK_BOUND{5000};

std::string localTimeText(uint64_t wall_ms) {
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The STATUS= line: the dialog state, the links the dialog depends on, and the sound devices that
// are away. board is null when the detector is not the board's.
std::string serviceStatus(const DialogController& controller, const parlen::common::INetworkClient& backend,
                          const parlen::wakeword::WakewordDetectorModule* board) {
    std::string status = "Dialog " + parlen::common::DialogStateMachine::stateToString(controller.getDialogState()) +
                         "; backend " + (backend.isConnected() ? "connected" : "disconnected") + "; board " +
                         (board != nullptr && board->isBoardConnected() ? "connected" : "disconnected");
    const auto away = [&status](const char* role, const parlen::common::DeviceHealth& health) {
        if (health.down_since_ms != 0) {
            status += std::string("; ") + role + " down since " + localTimeText(health.down_since_ms);
        }
    };
    away("microphone", controller.microphoneHealth());
    away("speaker", controller.speakerHealth());
    return status;
}

// Which thread that must make progress has not beyond STUCK_BOUND: a sound thread inside one
// driver call, the network thread inside one step. Empty when none is.
std::string stuckThreads(const DialogController& controller) {
    const auto bound = static_cast<uint64_t>(STUCK_BOUND.count());
    std::string wedge;
    const auto add = [&wedge](const std::string& what) { wedge += (wedge.empty() ? "" : "; ") + what; };
    const auto sound = [&add, bound](const char* thread, const parlen::common::DeviceHealth& health) {
        if (health.call != nullptr && health.call_ms > bound) {
            add(std::string(thread) + " thread stuck in " + health.call + " for " +
                std::to_string(health.call_ms / 1000) + " s");
        }
    };
    sound("capture", controller.microphoneHealth());
    sound("playback", controller.speakerHealth());
    const uint64_t network_ms = controller.networkStalledForMs();
    if (network_ms > bound) {
        add("network thread stuck for " + std::to_string(network_ms / 1000) + " s");
    }
    return wedge;
}

// A backend may send messages of up to 4 MiB. glibc raises its mmap threshold to the size of the
// largest block freed so far, so after one such message every later block up to that size comes
// from the heap and stays with the process when freed (+15 MiB after three hostile messages).
// Fixed thresholds keep large blocks mapped and given back, and the heap trimmed.
void keepLargeBlocksReturnable() {
    constexpr int THRESHOLD_BYTES = 128 * 1024;  // glibc's own starting values
    mallopt(M_MMAP_THRESHOLD, THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, THRESHOLD_BYTES);
}

// How long the heartbeat's beats (at most LONGEST_BEAT apart) may be held back before the gap
// counts as a stall of the dialog's executor.
constexpr std::chrono::milliseconds STALL_LIMIT{2000};

// The status source for the heartbeat, which also counts stalls: beats further apart than they
// are scheduled by more than STALL_LIMIT mean a dialog step held the executor that long.
ServiceHeartbeat::StatusSource countingStalls(ServiceHeartbeat::StatusSource status, std::shared_ptr<FleetMetrics> metrics) {
    auto last_beat = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [status = std::move(status), metrics = std::move(metrics), last_beat] {
        const auto now = std::chrono::steady_clock::now();
        if (*last_beat && now - **last_beat > ServiceHeartbeat::LONGEST_BEAT + STALL_LIMIT) {
            metrics->executor_stalls.add();
        }
        *last_beat = now;
        return status();
    };
}

// Starts the metrics file's writer when "metrics.file" names one. On the writer's thread before
// each write it takes in what the modules count themselves and the process's figures; the modules
// are the controller's and outlive the writer (releaseGlobals).
void startMetricsWriter(const Config& config, const parlen::network::WebSocketClient* backend,
                        const parlen::wakeword::WakewordDetectorModule* board, const DialogController& controller) {
    const std::string path = config.getString("metrics.file", "");
    if (path.empty()) {
        return;
    }
    const std::shared_ptr<FleetMetrics> metrics = g_metrics;
    auto collect = [metrics, backend, board, &controller] {
        metrics->board_link_up.set(board != nullptr && board->isBoardConnected() ? 1.0 : 0.0);
        if (board != nullptr) {
            metrics->board_link_losses.raiseTo(static_cast<double>(board->boardLinkLosses()));
        }
        if (backend != nullptr) {
            metrics->uplink_packets_dropped.raiseTo(static_cast<double>(backend->droppedMessagesTotal()));
            metrics->downlink_malformed_messages.raiseTo(static_cast<double>(backend->malformedMessages()));
        }
        const parlen::common::DeviceHealth microphone = controller.microphoneHealth();
        const parlen::common::DeviceHealth speaker = controller.speakerHealth();
        metrics->microphone_up.set(microphone.down_since_ms == 0 ? 1.0 : 0.0);
        metrics->speaker_up.set(speaker.down_since_ms == 0 ? 1.0 : 0.0);
        metrics->microphone_losses.raiseTo(static_cast<double>(microphone.losses));
        metrics->speaker_losses.raiseTo(static_cast<double>(speaker.losses));
        metrics->process_cpu_seconds.raiseTo(PerformanceMonitor::processCpuSeconds());
        metrics->process_resident_memory.set(static_cast<double>(PerformanceMonitor::residentMemoryBytes()));
    };
    const int interval = config.getInt("metrics.interval_sec", 15);
    g_metrics_writer = std::make_unique<MetricsWriter>(metrics->registry, path, std::chrono::seconds(interval), collect);
    g_metrics_writer->start();
    Logger::getInstance().info("Fleet metrics written to " + path + " every " + std::to_string(interval) + "s");
}

void printBanner() {
    const std::string rule(49, '=');
    std::cout << rule << "\n"
              << "  Parlen - Robot Dialog System\n"
              << "  Version: " << VERSION << "\n"
              << rule << "\n"
              << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    keepLargeBlocksReturnable();
    printBanner();
    // First of all: a signal during the set-up below is kept in the pipe and acted on as soon as
    // the controller exists, instead of killing the process without its stop lines.
    if (!installSignalHandlers()) {
        std::cerr << "Fatal error: cannot install the signal handlers" << std::endl;
        return 1;
    }

    const std::string config_path = argc > 1 ? argv[1] : DEFAULT_CONFIG_PATH;
    Config config;
    // After the config: the controller keeps a reference to it.
    const GlobalsRelease release_globals;
    if (!config.loadFromFile(config_path)) {
        std::cerr << "Failed to load config from: " << config_path << std::endl;
        return 1;
    }
    std::cout << "Config loaded from: " << config_path << std::endl;

    const bool log_console = config.getBool("logging.console", true);
    const bool log_file = config.getBool("logging.file.enabled", true);
    const std::string log_path = config.getString("logging.file.path", "../logs/parlen.log");
    const std::string level_text = config.getString("logging.level", "info");
    const int max_size_mb = config.getInt("logging.file.max_size", 10);
    const int max_files = config.getInt("logging.file.max_files", 5);

    Logger& logger = Logger::getInstance();
    logger.initialize(log_console, log_file, log_path, levelFromText(level_text), static_cast<uint64_t>(max_size_mb),
                      static_cast<uint64_t>(max_files));
    logger.info("Parlen starting...");
    for (const std::string& problem : config.validate()) {
        logger.warn(problem);
    }
    logger.logEvent("system.startup", {{"version", VERSION}, {"config_file", config_path}, {"log_level", level_text}});
    g_notifier = std::make_shared<ServiceNotifier>();

    if (config.getBool("monitoring.enabled", true)) {
        const int interval = config.getInt("monitoring.report_interval", 60);
        g_monitor = std::make_unique<PerformanceMonitor>();
        g_monitor->start(interval);
        logger.info("Performance monitoring enabled with " + std::to_string(interval) + "s interval");
    }

    try {
        g_event_bus = std::make_unique<EventBus>();
        parlen::service::DialogModules modules = parlen::service::buildDeviceModules(config, *g_event_bus);
        g_metrics = FleetMetrics::standalone(VERSION, PARLEN_COMMIT);
        modules.metrics = g_metrics;
        modules.turn_record_sink = parlen::main::turnJournal();
        parlen::service::addEventFile(modules, config.getString("events.file", ""));
        // Owned by the controller, which ends the executor, and with it the heartbeat, before it
        // releases its modules.
        const parlen::common::INetworkClient& backend = *modules.network;
        const auto* board = dynamic_cast<const parlen::wakeword::WakewordDetectorModule*>(modules.wakeword_detector.get());
        const auto* backend_client = dynamic_cast<const parlen::network::WebSocketClient*>(modules.network.get());
        const auto executor = std::make_shared<Executor>();
        g_controller = std::make_unique<DialogController>(config, *g_event_bus, std::move(modules), executor);
        const DialogController& controller = *g_controller;
        const auto status = [&controller, &backend, board] { return serviceStatus(controller, backend, board); };
        ServiceHeartbeat(g_notifier, countingStalls(status, g_metrics), [&controller] { return stuckThreads(controller); })
            .start(*executor);
        startMetricsWriter(config, backend_client, board, controller);
        g_startup_thread = std::thread(runStartup, std::ref(*g_controller));
        while (g_startup_result == StartupResult::RUNNING) {
            const std::optional<unsigned char> wake = waitForWake(-1);
            if (wake && *wake != STARTUP_ENDED) {
                shutdownOnSignal(*wake);
            }
        }
        g_startup_thread.join();
        if (g_startup_fatal_error) {
            throw std::runtime_error(*g_startup_fatal_error);
        }
        if (g_startup_result == StartupResult::FAILED) {
            logger.error("Failed to initialize DialogController");
            g_notifier->stopping("Failed to initialize DialogController");
            return 1;
        }

        logger.info("Parlen started successfully. Press Ctrl+C to stop.");
        std::cout << "Parlen started successfully. Press Ctrl+C to stop." << std::endl;
        logger.logEvent("system.ready", {{"status", "running"}});
        g_notifier->ready(status());

        // One-second checks of the controller; a signal cuts the wait short and ends the process.
        while (g_controller->isRunning()) {
            const std::optional<unsigned char> wake = waitForWake(1000);
            if (wake && *wake != STARTUP_ENDED) {
                shutdownOnSignal(*wake);
            }
        }
    } catch (const std::exception& e) {
        logger.critical(std::string("Fatal error: ") + e.what());
        logger.logEvent("system.fatal_error", {{"error", e.what()}});
        g_notifier->stopping(std::string("Fatal error: ") + e.what());
        return 1;
    }

    logger.info("Parlen stopped normally");
    g_notifier->stopping("Stopped");
    logger.logEvent("system.shutdown", {{"status", "clean"}});
    logger.flush();
    return 0;
}
