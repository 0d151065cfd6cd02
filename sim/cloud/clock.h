#pragma once

// Time stamps of the backend's records: wall-clock milliseconds since the Unix epoch (as on the
// wire) and monotonic microseconds (CLOCK_MONOTONIC is shared by every process of the machine,
// so latencies can be measured against the service's own steady clock).

#include <chrono>
#include <cstdint>

namespace parlen::sim {

inline uint64_t wallClockMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

inline int64_t steadyClockUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace parlen::sim
