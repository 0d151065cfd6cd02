/*
 * Puts a limiter in front of the shared logger: each message asks the limiter first, and the
 * logger is reached only for those it admits.
 */
#include "common/log_throttle.h"

#include <utility>

namespace parlen::common {

LogThrottle::LogThrottle(std::string kind, std::size_t lines_per_interval, std::chrono::milliseconds interval,
                         RepeatLimiter::Clock clock)
    : kind_(std::move(kind)), limiter_(lines_per_interval, interval, std::move(clock)) {}

void LogThrottle::write(LogLevel level, const std::string& message) {
    const RepeatLimiter::Verdict verdict = limiter_.admit();
    if (!verdict.write) {
        return;
    }
    Logger& logger = Logger::getInstance();
    // The summary takes the admitted message's level, whatever levels the held-back lines had.
    if (verdict.held_back > 0) {
        logger.write(level, RepeatLimiter::summaryLine(kind_, verdict));
    }
    logger.write(level, message);
}

}  // namespace parlen::common
