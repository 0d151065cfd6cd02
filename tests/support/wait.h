#pragma once

// Waiting in tests: poll a condition until it holds or a deadline passes. Never a bare sleep.

#include <chrono>
#include <thread>

namespace parlen::test {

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
