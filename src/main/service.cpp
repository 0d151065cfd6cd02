#include "main/service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

#include "common/event_bus.h"
#include "common/interfaces.h"
#include "common/logger.h"
#include "common/performance_monitor.h"
#include "common/state_machine.h"
#include "main/service_heartbeat.h"
#include "main/service_notifier.h"
#include "main/turn_journal.h"
#include "service/device_modules.h"
#include "service/dialog_controller.h"
#include "service/event_file.h"
#include "service/executor.h"
#include "service/fleet_metrics.h"
#include "service/metrics_writer.h"

#ifndef PARLEN_COMMIT
#define PARLEN_COMMIT "unknown"
#endif

namespace parlen::main {

namespace {

using common::Config;
using common::DeviceHealth;
using common::INetworkClient;
using common::IWakewordDetector;
using common::Logger;
using common::LogLevel;
using common::PerformanceMonitor;
using service::DialogController;
using service::FleetMetrics;
using service::MetricsWriter;

// The asynchronous handler only writes the signal number into this pipe; run() reads it and runs
// the shutdown in ordinary thread context, where taking locks and allocating is safe. The start-up
// thread writes STARTUP_ENDED into it when it is done.
int g_signal_pipe[2] = {-1, -1};
constexpr unsigned char STARTUP_ENDED = 0;

// How long the shutdown waits for a start-up cut short by the controller's stop. It returns
// within milliseconds unless one of its steps hangs (a robot or device that never answers).
constexpr std::chrono::milliseconds STARTUP_END_WAIT{500};

void signalHandler(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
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
// are away.
std::string serviceStatus(const DialogController& controller, const INetworkClient& backend,
                          const IWakewordDetector& board) {
    std::string status = "Dialog " + common::DialogStateMachine::stateToString(controller.getDialogState()) +
                         "; backend " + (backend.isConnected() ? "connected" : "disconnected") + "; board " +
                         (board.isBoardConnected() ? "connected" : "disconnected");
    const auto away = [&status](const char* role, const DeviceHealth& health) {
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
    const auto sound = [&add, bound](const char* thread, const DeviceHealth& health) {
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

// The metrics file's writer, started, when "metrics.file" names one; else null. On the writer's
// thread before each write it takes in what the modules count themselves and the process's
// figures; the modules are the controller's and outlive the writer (~Service).
std::unique_ptr<MetricsWriter> startMetricsWriter(const Config& config, const std::shared_ptr<FleetMetrics>& metrics,
                                                  const INetworkClient& backend, const IWakewordDetector& board,
                                                  const DialogController& controller) {
    const std::string path = config.getString("metrics.file", "");
    if (path.empty()) {
        return nullptr;
    }
    auto collect = [metrics, &backend, &board, &controller] {
        metrics->board_link_up.set(board.isBoardConnected() ? 1.0 : 0.0);
        metrics->board_link_losses.raiseTo(static_cast<double>(board.boardLinkLosses()));
        metrics->uplink_packets_dropped.raiseTo(static_cast<double>(backend.droppedMessagesTotal()));
        metrics->downlink_malformed_messages.raiseTo(static_cast<double>(backend.malformedMessages()));
        const DeviceHealth microphone = controller.microphoneHealth();
        const DeviceHealth speaker = controller.speakerHealth();
        metrics->microphone_up.set(microphone.down_since_ms == 0 ? 1.0 : 0.0);
        metrics->speaker_up.set(speaker.down_since_ms == 0 ? 1.0 : 0.0);
        metrics->microphone_losses.raiseTo(static_cast<double>(microphone.losses));
        metrics->speaker_losses.raiseTo(static_cast<double>(speaker.losses));
        metrics->process_cpu_seconds.raiseTo(PerformanceMonitor::processCpuSeconds());
        metrics->process_resident_memory.set(static_cast<double>(PerformanceMonitor::residentMemoryBytes()));
    };
    const int interval = config.getInt("metrics.interval_sec", 15);
    auto writer = std::make_unique<MetricsWriter>(metrics->registry, path, std::chrono::seconds(interval), collect);
    writer->start();
    Logger::getInstance().info("Fleet metrics written to " + path + " every " + std::to_string(interval) + "s");
    return writer;
}

}  // namespace

bool Service::installSignalHandlers() {
    if (pipe(g_signal_pipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

Service::Service() = default;

Service::~Service() {
    metrics_writer_.reset();
    monitor_.reset();
    controller_.reset();
    event_bus_.reset();
    metrics_.reset();
}

int Service::run(const std::string& config_path) {
    if (!config_.loadFromFile(config_path)) {
        std::cerr << "Failed to load config from: " << config_path << std::endl;
        return 1;
    }
    std::cout << "Config loaded from: " << config_path << std::endl;
    setUpLogging(config_path);
    notifier_ = std::make_shared<ServiceNotifier>();

    Logger& logger = Logger::getInstance();
    if (config_.getBool("monitoring.enabled", true)) {
        const int interval = config_.getInt("monitoring.report_interval", 60);
        monitor_ = std::make_unique<PerformanceMonitor>();
        monitor_->start(interval);
        logger.info("Performance monitoring enabled with " + std::to_string(interval) + "s interval");
    }

    try {
        return serve();
    } catch (const std::exception& e) {
        logger.critical(std::string("Fatal error: ") + e.what());
        logger.logEvent("system.fatal_error", {{"error", e.what()}});
        notifier_->stopping(std::string("Fatal error: ") + e.what());
        return 1;
    }
}

void Service::setUpLogging(const std::string& config_path) {
    const bool log_console = config_.getBool("logging.console", true);
    const bool log_file = config_.getBool("logging.file.enabled", true);
    const std::string log_path = config_.getString("logging.file.path", "../logs/parlen.log");
    const std::string level_text = config_.getString("logging.level", "info");
    const int max_size_mb = config_.getInt("logging.file.max_size", 10);
    const int max_files = config_.getInt("logging.file.max_files", 5);

    Logger& logger = Logger::getInstance();
    logger.initialize(log_console, log_file, log_path, levelFromText(level_text), static_cast<uint64_t>(max_size_mb),
                      static_cast<uint64_t>(max_files));
    logger.info("Parlen starting...");
    for (const std::string& problem : config_.validate()) {
        logger.warn(problem);
    }
    logger.logEvent("system.startup", {{"version", VERSION}, {"config_file", config_path}, {"log_level", level_text}});
}

int Service::serve() {
    Logger& logger = Logger::getInstance();
    event_bus_ = std::make_unique<common::EventBus>();
    service::DialogModules modules = service::buildDeviceModules(config_, *event_bus_);
    metrics_ = FleetMetrics::standalone(VERSION, PARLEN_COMMIT);
    modules.metrics = metrics_;
    modules.turn_record_sink = turnJournal();
    service::addEventFile(modules, config_.getString("events.file", ""));
    // Owned by the controller, which ends the executor, and with it the heartbeat, before it
    // releases its modules.
    const INetworkClient& backend = *modules.network;
    const IWakewordDetector& board = *modules.wakeword_detector;
    const auto executor = std::make_shared<service::Executor>();
    controller_ = std::make_unique<DialogController>(service::DialogSettings::fromConfig(config_), *event_bus_,
                                                     std::move(modules), executor);
    const DialogController& controller = *controller_;
    const auto status = [&controller, &backend, &board] { return serviceStatus(controller, backend, board); };
    ServiceHeartbeat(notifier_, countingStalls(status, metrics_), [&controller] { return stuckThreads(controller); })
        .start(*executor);
    metrics_writer_ = startMetricsWriter(config_, metrics_, backend, board, controller);
    startup_thread_ = std::thread([this] { runStartup(); });
    while (startup_result_ == StartupResult::RUNNING) {
        const std::optional<unsigned char> wake = waitForWake(-1);
        if (wake && *wake != STARTUP_ENDED) {
            return stopOnSignal(*wake);
        }
    }
    startup_thread_.join();
    if (startup_fatal_error_) {
        throw std::runtime_error(*startup_fatal_error_);
    }
    if (startup_result_ == StartupResult::FAILED) {
        logger.error("Failed to initialize DialogController");
        notifier_->stopping("Failed to initialize DialogController");
        return 1;
    }

    logger.info("Parlen started successfully. Press Ctrl+C to stop.");
    std::cout << "Parlen started successfully. Press Ctrl+C to stop." << std::endl;
    logger.logEvent("system.ready", {{"status", "running"}});
    notifier_->ready(status());

    // One-second checks of the controller; a signal cuts the wait short and ends the service.
    while (controller_->isRunning()) {
        const std::optional<unsigned char> wake = waitForWake(1000);
        if (wake && *wake != STARTUP_ENDED) {
            return stopOnSignal(*wake);
        }
    }

    logger.info("Parlen stopped normally");
    notifier_->stopping("Stopped");
    logger.logEvent("system.shutdown", {{"status", "clean"}});
    logger.flush();
    return 0;
}

void Service::runStartup() {
    Logger& logger = Logger::getInstance();
    try {
        if (!controller_->initialize()) {
            startup_result_ = StartupResult::FAILED;
        } else {
            logger.info("DialogController initialized successfully");
            if (!shutting_down_) {
                logger.info("About to call g_controller->start()...");
                std::cout << "About to call g_controller->start()..." << std::endl;
                controller_->start();  // returns early when the stop comes meanwhile
            }
            startup_result_ = StartupResult::STARTED;
        }
    } catch (const std::exception& e) {
        startup_fatal_error_ = e.what();
        startup_result_ = StartupResult::FAILED;
    }
    const unsigned char byte = STARTUP_ENDED;
    [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
}

bool Service::joinStartup(std::chrono::milliseconds bound) {
    if (!startup_thread_.joinable()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (startup_result_ == StartupResult::RUNNING) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        waitForWake(static_cast<int>(left.count()) + 1);
    }
    startup_thread_.join();
    return true;
}

int Service::stopOnSignal(int signal_number) {
    Logger& logger = Logger::getInstance();
    logger.info("Received signal " + std::to_string(signal_number) + ", shutting down...");
    notifier_->stopping("Stopping on signal " + std::to_string(signal_number));
    shutting_down_ = true;
    if (metrics_writer_) {
        metrics_writer_->stop();
    }
    if (monitor_) {
        monitor_->stop();
    }
    controller_->stop();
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
    stopped_on_signal_ = true;
    return signal_number;
}

}  // namespace parlen::main
