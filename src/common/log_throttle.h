#pragma once

// Repeated lines of one kind in the service's log (malformed downlink messages, refused commands,
// ...) go through a LogThrottle: the first few of every interval are written, the rest counted and
// summed up in one line (RepeatLimiter), so that a peer that floods the service with faults cannot
// flood the log with their lines.
//
// Each owner keeps its own throttles, so that one module's flood does not silence another's lines.
// Any thread may call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logger.h"
#include "common/repeat_limiter.h"

namespace parlen::common {

class LogThrottle {
public:
    // `kind` names the lines in the summary.
    explicit LogThrottle(std::string kind, std::size_t lines_per_interval = 10,
                         std::chrono::milliseconds interval = std::chrono::seconds(10),
                         RepeatLimiter::Clock clock = {});

    // Writes the message at the level (after the summary of the lines held back before it, if
    // any), or counts it when the interval has had its lines.
    void write(LogLevel level, const std::string& message);
    void warn(const std::string& message) { write(LogLevel::WARN, message); }
    void error(const std::string& message) { write(LogLevel::ERROR, message); }

    // Lines held back since the last summary.
    uint64_t heldBack() const { return limiter_.heldBack(); }

private:
    const std::string kind_;
    RepeatLimiter limiter_;
};

}  // namespace parlen::common
