#pragma once

// Waiting in tests: poll a condition until it holds or a deadline passes. Never a bare sleep.

#include <chrono>
#include <thread>

namespace parlen::test {

// How long a whole parlen process may take to exit on a signal in a test. A release build exits
// within tens of milliseconds; the slowest seen was 1691 ms, under AddressSanitizer beside another
// build on two cores. The bound is several times that and still well short of the ten-second
// walks, sixty-second navigations and long answers whose waiting out the tests catch. The tight
// figure is printed by bench_stop.
inline constexpr std::chrono::milliseconds EXIT_ON_SIGNAL_BOUND{6000};

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace parlen::test
