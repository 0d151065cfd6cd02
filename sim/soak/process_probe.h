#pragma once

// What /proc tells about one process: resident memory, open file descriptors, threads and the
// processor time it has used. Every reading is taken fresh; a process that has gone reads as 0.

#include <sys/types.h>

#include <cstdint>

namespace parlen::sim {

struct ProcessSample {
    int64_t resident_kib = 0;  // VmRSS
    int file_descriptors = 0;  // entries of /proc/PID/fd
    int threads = 0;           // entries of /proc/PID/task
    double cpu_seconds = 0.0;  // utime + stime
};

class ProcessProbe {
public:
    explicit ProcessProbe(pid_t pid) : pid_(pid) {}

    ProcessSample sample() const;
    int64_t residentKib() const;
    int fileDescriptors() const;
    int threads() const;
    double cpuSeconds() const;

private:
    int countEntries(const char* folder) const;

    pid_t pid_;
};

}  // namespace parlen::sim
