// The waits between connection attempts: the delay list with its last entry repeating, and the
// jitter that keeps a fleet of clients from retrying in lockstep.

#include "network/retry_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace parlen::network {
namespace {

using namespace std::chrono_literals;
using Delays = std::vector<std::chrono::milliseconds>;

const Delays kDelays = {1000ms, 2000ms, 4000ms};

TEST(RetryBackoff, WithoutJitterTheListRepeatsItsLastDelay) {
    RetryBackoff backoff(1);
    const Delays expected = {1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
    for (uint32_t attempt = 1; attempt <= expected.size(); ++attempt) {
        EXPECT_EQ(backoff.delayBefore(attempt, kDelays, 0.0), expected[attempt - 1]) << attempt;
    }
    EXPECT_EQ(backoff.delayBefore(0, kDelays, 0.0), 1000ms) << "attempt 0 counts as the first";
    EXPECT_EQ(backoff.delayBefore(3, {}, 0.0), 1000ms) << "no list: a second";
    EXPECT_EQ(backoff.delayBefore(1, {0ms}, 0.0), 1ms) << "never a busy loop";
}

// Ten clients that lost the backend together, each with a seed of its own (fixed here, so that
// the figures repeat; the transport draws its seed from std::random_device): for every retry their
// waits stay within ±20 % of the delay and are spread over it, so they do not come back at once.
TEST(RetryBackoff, JitterSpreadsTheWaitsOfTenClients) {
    std::vector<RetryBackoff> clients;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        clients.emplace_back(seed);
    }
    for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE("retry " + std::to_string(attempt));
        const auto base = kDelays[std::min<size_t>(attempt - 1, kDelays.size() - 1)];
        std::vector<std::chrono::milliseconds> waits;
        for (auto& client : clients) {
            waits.push_back(client.delayBefore(attempt, kDelays, 0.2));
        }
        const auto [shortest, longest] = std::minmax_element(waits.begin(), waits.end());
        EXPECT_GE(*shortest, base * 8 / 10);
        EXPECT_LE(*longest, base * 12 / 10);
        EXPECT_GT(*longest - *shortest, base / 5) << "spread over at least half of the ±20 %";
        std::sort(waits.begin(), waits.end());
        EXPECT_EQ(std::unique(waits.begin(), waits.end()), waits.end()) << "no two clients at the same moment";
    }
}

TEST(RetryBackoff, JitterOutsideZeroToOneIsClamped) {
    RetryBackoff backoff(7);
    for (int i = 0; i < 100; ++i) {
        const auto wait = backoff.delayBefore(1, kDelays, 5.0);
        EXPECT_GE(wait, 1ms);
        EXPECT_LE(wait, 2000ms);
        EXPECT_EQ(backoff.delayBefore(1, kDelays, -1.0), 1000ms);
    }
}

}  // namespace
}  // namespace parlen::network
