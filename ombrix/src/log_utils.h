#pragma once

// The library's own log: one spdlog file logger, "logs/ombrix-log.txt" relative to the working
// directory, created while the library loads. SIGUSR1 and SIGUSR2 make every logger of the
// process one step more or less verbose.

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace ombrix {

inline constexpr const char* LOGGER_NAME = "ombrix";
inline constexpr const char* FILE_LOG_PATH = "logs/ombrix-log.txt";
inline constexpr const char* LOG_PATTERN = "[%Y%m%d %H:%M:%S.%e] [tid %t] %L %v";
inline constexpr const char* VERSION_PATTERN = "------------ ombrix VERSION {} ------------";
inline constexpr const char* LIBRARY_VERSION = "0.1.3";

class log_utils {
public:
    // The one instance, built on first use (during library load) and destroyed at process exit.
    static log_utils& instance();

    // Format texts use "{}" placeholders and are interpreted at run time. Every call is safe
    // from any thread, also after the logger failed to be created (the line is then dropped).
    template <typename... Args>
    void info(const std::string& format, Args&&... args) {
        write(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(const std::string& format, Args&&... args) {
        write(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(const std::string& format, Args&&... args) {
        write(spdlog::level::err, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(const std::string& format, Args&&... args) {
        write(spdlog::level::debug, format, std::forward<Args>(args)...);
    }

    template <typename... Args>
    void log(spdlog::level::level_enum level, const std::string& format, Args&&... args) {
        write(level, format, std::forward<Args>(args)...);
    }
    // Whether a line of this level would be written; lets a caller skip building costly arguments.
    bool enabled(spdlog::level::level_enum level) const { return logger && logger->should_log(level); }

    // Installs signal_handler for SIGUSR1 and SIGUSR2 and starts the thread that applies them.
    void setup_signal_handlers();
    // Only records the signal; the level change and its log line follow on the listener thread.
    static void signal_handler(int signal);

    log_utils(const log_utils&) = delete;
    log_utils& operator=(const log_utils&) = delete;

private:
    log_utils();
    ~log_utils();

    template <typename... Args>
    void write(spdlog::level::level_enum level, const std::string& format, Args&&... args) {
        if (logger) {
            logger->log(level, fmt::runtime(format), std::forward<Args>(args)...);
        }
    }

    void listen_for_signals();  // on signal_listener
    void apply_signal(int signal);
    void stop_signal_listener();

    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum start_level = spdlog::level::info;
    std::atomic<spdlog::level::level_enum> current_level{spdlog::level::info};

    int signal_pipe[2] = {-1, -1};  // written by signal_handler, read by signal_listener
    std::thread signal_listener;
    struct sigaction previous_usr1 {};
    struct sigaction previous_usr2 {};
    bool handlers_installed = false;
};

// Every part of the library logs through this pointer; set while the library loads.
extern log_utils* logF;

}  // namespace ombrix
