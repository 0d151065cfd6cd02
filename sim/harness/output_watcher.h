#pragma once

// Follows a file that another process appends lines to (parlen's standard output) and stamps
// every complete line with the time it was first seen, so that tests and the demo can ask when
// something was said, not only whether.
//
// Threads: one poller thread, owned and joined by the watcher. Every operation may be called from
// any thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlen::sim {

struct OutputLine {
    std::chrono::steady_clock::time_point seen;
    std::string text;
};

class OutputWatcher {
public:
    explicit OutputWatcher(std::filesystem::path path);
    ~OutputWatcher();

    OutputWatcher(const OutputWatcher&) = delete;
    OutputWatcher& operator=(const OutputWatcher&) = delete;

    // Index of the first line at or after `from` that contains `text`, waiting up to timeout.
    std::optional<size_t> waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    OutputLine line(size_t index) const;
    size_t size() const;
    std::vector<OutputLine> lines() const;

private:
    void poll();  // on poller_

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OutputLine> lines_;
    bool stopping_ = false;
    std::thread poller_;
};

}  // namespace parlen::sim
