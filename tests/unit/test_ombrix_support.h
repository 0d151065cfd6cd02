#pragma once

// Helpers for the tests of libombrix and of the wake-word detector: reading what was written to a
// log file during a test, and collecting the wake-ups the library's callback reports.

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace parlen::test {

inline constexpr const char* OMBRIX_LOG = "logs/ombrix-log.txt";

// The part of a log file written since construction: the library's own log by default. Such a
// file is appended to by every run in the same working directory, so only the new part is looked
// at. flush, when given, runs before every read, for a logger that buffers lines.
class LogTail {
public:
    explicit LogTail(std::string path = OMBRIX_LOG, std::function<void()> flush = {})
        : path_(std::move(path)), flush_(std::move(flush)), start_(fileSize()) {}

    std::string text() const {
        if (flush_) {
            flush_();
        }
        std::ifstream file(path_, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(start_));
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    bool contains(const std::string& line_part) const { return text().find(line_part) != std::string::npos; }

    size_t count(const std::string& line_part) const {
        const std::string written = text();
        size_t found = 0;
        for (size_t at = written.find(line_part); at != std::string::npos; at = written.find(line_part, at + 1)) {
            ++found;
        }
        return found;
    }

    bool waitFor(const std::string& line_part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&] { return contains(line_part); }, timeout, std::chrono::milliseconds(10));
    }

private:
    size_t fileSize() const {
        std::ifstream file(path_, std::ios::binary | std::ios::ate);
        return file ? static_cast<size_t>(file.tellg()) : 0;
    }

    std::string path_;
    std::function<void()> flush_;
    size_t start_;
};

struct ReportedWakeup {
    double angle = 0.0;
    int beam = 0;
    std::chrono::steady_clock::time_point at;
};

// Collects the wake-ups a callback reports, from whichever thread it runs on.
class WakeupRecorder {
public:
    std::function<void(double, int)> callback() {
        return [this](double angle, int beam) {
            std::lock_guard<std::mutex> lock(mutex_);
            wakeups_.push_back({angle, beam, std::chrono::steady_clock::now()});
        };
    }

    std::vector<ReportedWakeup> wakeups() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return wakeups_;
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&] { return wakeups().size() >= count; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    std::vector<ReportedWakeup> wakeups_;
};

}  // namespace parlen::test
