/*
 * Wraps one spdlog logger in a process-wide instance that writes to the console, a rotating file,
 * both or neither. initialize() builds the sinks and has to succeed first: until then ready() is
 * false and messages are dropped. The level methods all pass through write(), while logEvent() and
 * logMetric() format their arguments into one line and send it at info level.
 */
#include "common/logger.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <sstream>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace parlen::common {

struct Logger::Impl {
    std::shared_ptr<spdlog::logger> logger;
};

Logger& Logger::getInstance() {
    static Logger instance;
    return instance;
}

Logger::Logger() = default;
Logger::~Logger() = default;

void Logger::initialize(bool console, bool file, const std::string& path, LogLevel level, uint64_t max_size_mb,
                        uint64_t max_files) {
    // After a success, later calls are ignored even with other settings. A failed call leaves the
    // flag unset, so it can be repeated.
    if (initialized_) {
        return;
    }
    impl_ = std::make_unique<Impl>();
    std::vector<spdlog::sink_ptr> sinks;
    try {
        if (console) {
            auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v");
            sinks.push_back(sink);
        }
        // A log file that cannot be set up costs the file only: the console goes on logging and
        // says why the file is missing.
        std::string file_failure;
        if (file) {
            try {
                // The shift by 20 turns MiB into bytes, so 10 becomes 10485760. The upper bound
                // keeps that result within size_t, and the throw sends a bad limit down the same
                // path as a file that cannot be opened.
                if (max_size_mb == 0 || max_size_mb > (SIZE_MAX >> 20)) {
                    throw std::invalid_argument("the file size limit of " + std::to_string(max_size_mb) +
                                                " MiB cannot be used");
                }
                // The last argument, false, continues an existing file instead of rotating it at
                // start.
                auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    path, static_cast<size_t>(max_size_mb) << 20, static_cast<size_t>(max_files), false);
                sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] %v");
                sinks.push_back(sink);
            } catch (const std::exception& e) {
                file_failure = e.what();
            }
        }
        impl_->logger = std::make_shared<spdlog::logger>("parlen", sinks.begin(), sinks.end());
        const int numeric = static_cast<int>(level);
        // The numbers are used directly as spdlog levels, 0 (trace) to 5 (critical). Anything else
        // leaves the logger at spdlog's own default level.
        if (numeric >= 0 && numeric <= 5) {
            impl_->logger->set_level(static_cast<spdlog::level::level_enum>(numeric));
        }
        // Warnings and above are flushed at once; lower levels may stay buffered until flush() or
        // a later warning.
        impl_->logger->flush_on(spdlog::level::warn);
        // Calls made through spdlog's free functions now reach the same sinks.
        spdlog::set_default_logger(impl_->logger);
        initialized_ = true;
        const bool file_open = file && file_failure.empty();
        impl_->logger->info("Logger initialized: console={}, file={}, level={}", console ? "true" : "false",
                            file_open ? "true" : "false", numeric);
        if (!file_failure.empty()) {
            const std::string line = "[Logger] Cannot log to the file " + path + ": " + file_failure;
            impl_->logger->error(spdlog::string_view_t(line));
            // Without a console the logger has no sink left here, so stderr is the only place the
            // reason can appear.
            if (!console) {
                std::cerr << line << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize logger: " << e.what() << std::endl;
    }
}

bool Logger::ready() const {
    // impl_ is set before the logger is built, so a failed initialize() can leave it holding a
    // null logger.
    return initialized_ && impl_ && impl_->logger;
}

void Logger::setLevel(LogLevel level) {
    const int numeric = static_cast<int>(level);
    if (!ready() || numeric < 0 || numeric > 5) {
        return;
    }
    impl_->logger->set_level(static_cast<spdlog::level::level_enum>(numeric));
}

bool Logger::isEnabled(LogLevel level) const {
    const int numeric = static_cast<int>(level);
    return ready() && numeric >= 0 && numeric <= 5 &&
           impl_->logger->should_log(static_cast<spdlog::level::level_enum>(numeric));
}

void Logger::write(LogLevel level, const std::string& message) {
    if (!ready()) {
        return;
    }
    // Passing the text as a plain string view keeps braces in messages from being read as format fields.
    impl_->logger->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(message));
}

void Logger::trace(const std::string& message) { write(LogLevel::TRACE, message); }
void Logger::debug(const std::string& message) { write(LogLevel::DEBUG, message); }
void Logger::info(const std::string& message) { write(LogLevel::INFO, message); }
void Logger::warn(const std::string& message) { write(LogLevel::WARN, message); }
void Logger::error(const std::string& message) { write(LogLevel::ERROR, message); }
void Logger::critical(const std::string& message) { write(LogLevel::CRITICAL, message); }

void Logger::logEvent(const std::string& type, const std::map<std::string, std::string>& fields) {
    if (!ready()) {
        return;
    }
    std::ostringstream line;
    line << "[EVENT] type=" << type;
    // Fields come out in key order, whatever order they were added in: type "x" with b=2 and a=1
    // gives "[EVENT] type=x a=1 b=2".
    for (const auto& [key, value] : fields) {
        line << ' ' << key << '=' << value;
    }
    info(line.str());
}

void Logger::logMetric(const std::string& name, double value, const std::string& unit) {
    if (!ready()) {
        return;
    }
    std::ostringstream line;
    // The unit follows the number without a space, as in "load=12.5ms". The stream's default
    // precision keeps six significant digits, so 1234567 is written as 1.23457e+06.
    line << "[METRIC] " << name << '=' << value << unit;
    info(line.str());
}

void Logger::flush() {
    if (ready()) {
        impl_->logger->flush();
    }
}

}  // namespace parlen::common
