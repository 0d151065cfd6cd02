#pragma once

// The process-wide log: one spdlog logger named "parlen" with a colour console sink and a
// size-rotated file sink. Every call before a successful initialize is a silent no-op.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace parlen::common {

enum class LogLevel : int32_t {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    CRITICAL = 5,
};

class Logger {
public:
    static Logger& getInstance();

    // Called once by main before other threads exist; later calls do nothing. When the file
    // cannot be set up (unwritable path, size limit 0), the logger still starts with the console
    // and logs the reason at error level, also on standard error when the console is off.
    void initialize(bool console, bool file, const std::string& path, LogLevel level, uint64_t max_size_mb,
                    uint64_t max_files);
    void setLevel(LogLevel level);
    // Whether a message at this level would be written now; lets a caller skip building a
    // message nobody will see. False before initialize.
    bool isEnabled(LogLevel level) const;

    // The message is written as it stands, never treated as a format string.
    void trace(const std::string& message);
    void debug(const std::string& message);
    void info(const std::string& message);
    void warn(const std::string& message);
    void error(const std::string& message);
    void critical(const std::string& message);
    // At a level given at run time.
    void write(LogLevel level, const std::string& message);

    void logEvent(const std::string& type, const std::map<std::string, std::string>& fields);
    void logMetric(const std::string& name, double value, const std::string& unit);
    void flush();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    struct Impl;

    Logger();
    ~Logger();
    bool ready() const;

    std::unique_ptr<Impl> impl_;
    bool initialized_ = false;
};

}  // namespace parlen::common
