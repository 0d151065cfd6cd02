#pragma once

// The waits between connection attempts. Each wait is the delay of its retry (the last delay of
// the list repeats) spread by random jitter, so that a fleet of robots that lost the same backend
// at the same moment does not come back in lockstep, nor all in the same second after it restarts.
//
// One object per transport, on its network thread only: not thread-safe.

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace parlen::network {

class RetryBackoff {
public:
    // A fixed seed gives a fixed sequence (for tests); the transport seeds from std::random_device.
    explicit RetryBackoff(uint64_t seed);

    // The wait before retry `attempt` (1 for the first): the delay for it times a factor drawn
    // uniformly from [1 - jitter, 1 + jitter]; jitter is clamped to 0..1. An empty list counts as
    // one delay of a second. Never less than a millisecond.
    std::chrono::milliseconds delayBefore(uint32_t attempt, const std::vector<std::chrono::milliseconds>& delays,
                                          double jitter);

private:
    std::mt19937_64 random_;
};

}  // namespace parlen::network
