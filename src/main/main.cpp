// Entry point of the parlen service: banner, configuration, logging, the optional performance
// monitor, the event bus, the real modules and the dialog controller that drives them; then it
// waits until the controller stops or a signal arrives.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "common/config.h"
#include "common/event_bus.h"
#include "common/logger.h"
#include "common/performance_monitor.h"
#include "service/device_modules.h"
#include "service/dialog_controller.h"
#include "service/executor.h"

using parlen::common::Config;
using parlen::common::EventBus;
using parlen::common::Logger;
using parlen::common::LogLevel;
using parlen::common::PerformanceMonitor;
using parlen::service::DialogController;
using parlen::service::Executor;

namespace {

constexpr const char* VERSION = "1.0.0";
constexpr const char* DEFAULT_CONFIG_PATH = "../config/default_config.yaml";

// The bus outlives the controller and its modules, which publish and subscribe on it.
std::unique_ptr<EventBus> g_event_bus;
std::unique_ptr<DialogController> g_controller;
std::unique_ptr<PerformanceMonitor> g_monitor;

// Destroys the monitor, then the controller (with its modules), then the bus, before exit. Left to
// static destruction they would go after the log (a function-local static, created later and so
// destroyed earlier), which their destructors still use.
void releaseGlobals() {
    g_monitor.reset();
    g_controller.reset();
    g_event_bus.reset();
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
// and runs the shutdown in ordinary thread context, where taking locks and allocating is safe.
int g_signal_pipe[2] = {-1, -1};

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

// Waits up to timeout_ms for a signal; returns its number, or 0 when none arrived.
int waitForSignal(int timeout_ms) {
    pollfd descriptor{g_signal_pipe[0], POLLIN, 0};
    const int ready = poll(&descriptor, 1, timeout_ms);
    if (ready <= 0 || (descriptor.revents & POLLIN) == 0) {
        return 0;
    }
    unsigned char byte = 0;
    return read(g_signal_pipe[0], &byte, 1) == 1 ? byte : 0;
}

[[noreturn]] void shutdownOnSignal(int signal_number) {
    Logger& logger = Logger::getInstance();
    logger.info("Received signal " + std::to_string(signal_number) + ", shutting down...");
    if (g_monitor) {
        g_monitor->stop();
    }
    if (g_controller) {
        g_controller->stop();
    }
    logger.info("Parlen shutdown complete");
    logger.flush();
    releaseGlobals();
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
    printBanner();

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

    if (config.getBool("monitoring.enabled", true)) {
        const int interval = config.getInt("monitoring.report_interval", 60);
        g_monitor = std::make_unique<PerformanceMonitor>();
        g_monitor->start(interval);
        logger.info("Performance monitoring enabled with " + std::to_string(interval) + "s interval");
    }

    if (!installSignalHandlers()) {
        logger.critical("Fatal error: cannot install the signal handlers");
        return 1;
    }

    try {
        g_event_bus = std::make_unique<EventBus>();
        g_controller = std::make_unique<DialogController>(config, *g_event_bus,
                                                          parlen::service::buildDeviceModules(config, *g_event_bus),
                                                          std::make_shared<Executor>());
        if (!g_controller->initialize()) {
            logger.error("Failed to initialize DialogController");
            return 1;
        }
        logger.info("DialogController initialized successfully");
        logger.info("About to call g_controller->start()...");
        std::cout << "About to call g_controller->start()..." << std::endl;
        g_controller->start();

        logger.info("Parlen started successfully. Press Ctrl+C to stop.");
        std::cout << "Parlen started successfully. Press Ctrl+C to stop." << std::endl;
        logger.logEvent("system.ready", {{"status", "running"}});

        // One-second checks of the controller; a signal cuts the wait short and ends the process.
        while (g_controller->isRunning()) {
            const int signal_number = waitForSignal(1000);
            if (signal_number != 0) {
                shutdownOnSignal(signal_number);
            }
        }
    } catch (const std::exception& e) {
        logger.critical(std::string("Fatal error: ") + e.what());
        logger.logEvent("system.fatal_error", {{"error", e.what()}});
        return 1;
    }

    logger.info("Parlen stopped normally");
    logger.logEvent("system.shutdown", {{"status", "clean"}});
    logger.flush();
    return 0;
}
