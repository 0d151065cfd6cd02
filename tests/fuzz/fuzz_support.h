#pragma once

// Pieces the libFuzzer targets of the service share: a log that formats every line but writes
// none, a file in memory for the parsers that read from a path, and a check that stops the run.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logger.h"

namespace parlen::fuzz {

// Starts the process-wide log with no sink at the most verbose level, so that every message is
// built (its formatting is exercised) but nothing reaches a console or a file. Call once, from
// LLVMFuzzerInitialize.
inline void quietLog() {
    common::Logger::getInstance().initialize(false, false, "", common::LogLevel::TRACE, 1, 1);
}

// A property the code under test promises did not hold: reported like a crash, so that libFuzzer
// keeps the input.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// An anonymous file in memory, reachable by path (/proc/self/fd/N): every input is written to it
// afresh and the parser opens the path as it would open a file on disk. One per process.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("parlen-fuzz", 0)) {
        if (fd_ < 0) {
            violated("memfd_create");
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the contents; returns the path to open.
    const std::string& write(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0) {
            violated("ftruncate");
        }
        size_t written = 0;
        while (written < size) {
            const ssize_t n = pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
            if (n <= 0) {
                violated("pwrite");
            }
            written += static_cast<size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace parlen::fuzz
