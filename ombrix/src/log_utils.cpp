/*
 * Keeps the library's file logger and turns SIGUSR1 and SIGUSR2 into level changes for the whole
 * process. The signal handler writes the signal number as one byte into a pipe; a listener thread
 * blocks on the other end, works out the next level and sets it on the spdlog registry. A zero
 * byte in the same pipe ends that thread when the instance is destroyed. Setup runs pipe, thread,
 * relay descriptor, handlers; teardown takes the handlers out first and closes the pipe last.
 */
#include "log_utils.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include <spdlog/sinks/basic_file_sink.h>

namespace ombrix {

namespace {

// The write end of the listener's pipe, for the signal handler; -1 while nobody listens.
std::atomic<int> signal_relay_fd{-1};

// Written to the pipe to end the listener; the recorded signal numbers are never 0.
constexpr unsigned char STOP_LISTENER = 0;

// spdlog numbers its levels upwards from trace (0), so one less is more verbose: info (2) becomes
// debug (1). Trace stays, as there is no level below it.
spdlog::level::level_enum more_verbose(spdlog::level::level_enum level) {
    return level == spdlog::level::trace ? level : static_cast<spdlog::level::level_enum>(level - 1);
}

spdlog::level::level_enum less_verbose(spdlog::level::level_enum level) {
    return level == spdlog::level::off ? level : static_cast<spdlog::level::level_enum>(level + 1);
}

}  // namespace

// Opening the log file while the library loads, before the loading program's main.
log_utils* logF = &log_utils::instance();

log_utils& log_utils::instance() {
    static log_utils the_instance;
    return the_instance;
}

log_utils::log_utils() {
    try {
        // Throws when the file cannot be opened or the name is already registered. The false means
        // append, so earlier runs stay in the file.
        logger = spdlog::basic_logger_mt(LOGGER_NAME, FILE_LOG_PATH, false);
        spdlog::set_pattern(LOG_PATTERN, spdlog::pattern_time_type::local);
        // Lines from info upwards reach the file at once; a debug line waits for the next such
        // line or the flush in the destructor.
        spdlog::flush_on(start_level);
        spdlog::set_level(start_level);
        logger->error("------------ {} start ------------", logger->name());
        logger->info(fmt::runtime(VERSION_PATTERN), LIBRARY_VERSION);
    } catch (const std::exception& e) {
        std::cerr << "log_util construction failed: " << e.what() << '\n';
        logger.reset();
    }
    // Without a log file the signals still change the level of the program's own loggers.
    setup_signal_handlers();
}

log_utils::~log_utils() {
    // The listener logs through logger, so it has to be joined before the logger is released.
    stop_signal_listener();
    if (logger) {
        logger->flush();
        // The registry outlives an unloaded library; the logger's code does not.
        spdlog::drop(LOGGER_NAME);
    }
}

void log_utils::setup_signal_handlers() {
    // A second run would overwrite the pipe descriptors and the saved previous actions, and
    // assigning over a running std::thread terminates the process.
    if (handlers_installed) {
        return;
    }
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        error("Signal handlers not registered: pipe failed, errno={}", errno);
        return;
    }
    // A full pipe must never block the handler; such a signal is dropped.
    ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        signal_listener = std::thread(&log_utils::listen_for_signals, this);
    } catch (const std::exception& e) {
        error("Signal handlers not registered: {}", e.what());
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
        return;
    }
    ::pthread_setname_np(signal_listener.native_handle(), "ombrix-signals");
    // Published before the handlers go in, so that the first signal already finds the pipe.
    signal_relay_fd.store(signal_pipe[1]);

    struct sigaction action {};
    action.sa_handler = &log_utils::signal_handler;
    sigemptyset(&action.sa_mask);
    // Spares the program's interrupted reads and writes an EINTR; poll() is not restarted by this
    // flag.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, &previous_usr1);
    ::sigaction(SIGUSR2, &action, &previous_usr2);
    handlers_installed = true;
    info("Signal handlers registered: SIGUSR1=decrease(more verbose), SIGUSR2=increase(less verbose)");
}

void log_utils::signal_handler(int signal) {
    if (signal != SIGUSR1 && signal != SIGUSR2) {
        return;
    }
    const int relay = signal_relay_fd.load();
    if (relay < 0) {
        return;
    }
    // The handler may interrupt code that has yet to look at errno, so write() must not leave its
    // own value there.
    const int saved_errno = errno;
    const auto recorded = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(relay, &recorded, 1);
    errno = saved_errno;
}

void log_utils::listen_for_signals() {
    for (;;) {
        unsigned char recorded = STOP_LISTENER;
        const ssize_t count = ::read(signal_pipe[0], &recorded, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || recorded == STOP_LISTENER) {
            return;
        }
        // An exception leaving the thread function would terminate the process.
        try {
            apply_signal(recorded);
        } catch (const std::exception& e) {
            std::cerr << "ombrix: applying a log level signal failed: " << e.what() << '\n';
        }
    }
}

void log_utils::apply_signal(int signal) {
    // Only the listener thread changes the level, so the separate load and store cannot lose a
    // step.
    const spdlog::level::level_enum current = current_level.load();
    const bool decrease = signal == SIGUSR1;
    const spdlog::level::level_enum next = decrease ? more_verbose(current) : less_verbose(current);
    current_level.store(next);
    spdlog::set_level(next);
    if (logger) {
        logger->info(fmt::runtime(decrease ? "Log level decreased to {} by SIGUSR1"
                                           : "Log level increased to {} by SIGUSR2"),
                     spdlog::level::to_string_view(next));
    }
}

void log_utils::stop_signal_listener() {
    if (handlers_installed) {
        ::sigaction(SIGUSR1, &previous_usr1, nullptr);
        ::sigaction(SIGUSR2, &previous_usr2, nullptr);
        handlers_installed = false;
    }
    signal_relay_fd.store(-1);
    // Not joinable when setup failed, in which case there is no listener to send the stop byte to.
    if (signal_listener.joinable()) {
        ssize_t written = 0;
        do {
            written = ::write(signal_pipe[1], &STOP_LISTENER, 1);
        } while (written < 0 && errno == EINTR);
        signal_listener.join();
    }
    // Closed only after the join, because the listener reads from this pipe until then.
    for (int& end : signal_pipe) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

}  // namespace ombrix
