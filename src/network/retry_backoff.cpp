/*
 * Picks the wait before a retry: the listed delay for that attempt, times a random factor around
 * 1. Each call draws from random_, so the seed and the number of earlier calls decide the outcome.
 */
#include "network/retry_backoff.h"

#include <algorithm>
#include <cmath>

namespace parlen::network {

RetryBackoff::RetryBackoff(uint64_t seed) : random_(seed) {}

std::chrono::milliseconds RetryBackoff::delayBefore(uint32_t attempt,
                                                    const std::vector<std::chrono::milliseconds>& delays,
                                                    double jitter) {
    // Attempts count from 1, and 0 is taken as 1; past the end the last delay repeats. With delays
    // of 1000 and 2000 ms, attempt 5 waits around 2000. An empty list gives 1000 ms.
    const std::chrono::milliseconds base =
        delays.empty() ? std::chrono::milliseconds(1000)
                       : delays[std::min<std::size_t>(std::max<uint32_t>(attempt, 1) - 1, delays.size() - 1)];
    // The finite check comes first because clamp would let NaN through. A jitter of 0.2 turns 2000
    // ms into 1600 to 2400.
    const double spread = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 0.0;
    std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
    const double waited = static_cast<double>(base.count()) * factor(random_);
    // With a jitter of 1 the factor can come close to 0, so the wait is kept at 1 ms or more.
    return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(waited)));
}

}  // namespace parlen::network
