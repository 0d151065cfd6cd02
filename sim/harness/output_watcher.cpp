/*
 * Tails a growing file on a background thread and turns it into time-stamped lines that other
 * threads can look up or wait for. The poller reads and splits the file without holding the lock,
 * appends finished lines to the shared list under it, and then wakes the waiters. Lines are only
 * ever appended, so an index handed out by waitFor() stays valid for line() and as a later
 * starting point.
 */
#include "output_watcher.h"

#include <fstream>

namespace parlen::sim {

// The thread starts here and uses the other members at once, so poller_ must stay the last member
// declared.
OutputWatcher::OutputWatcher(std::filesystem::path path) : path_(std::move(path)), poller_(&OutputWatcher::poll, this) {}

OutputWatcher::~OutputWatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    poller_.join();
}

void OutputWatcher::poll() {
    std::ifstream file;
    // Carries an unfinished line over to the next round: "ab" followed later by "c" and a newline
    // is published once, as "abc".
    std::string partial;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        if (!file.is_open()) {
            file.open(path_, std::ios::binary);
        }
        std::vector<std::string> complete;
        if (file.is_open()) {
            char buffer[4096];
            for (;;) {
                file.read(buffer, sizeof(buffer));
                const std::streamsize got = file.gcount();
                if (got <= 0) break;
                partial.append(buffer, static_cast<size_t>(got));
            }
            file.clear();  // at end of file: keep reading from here next time
            size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                complete.push_back(partial.substr(0, newline));
                partial.erase(0, newline + 1);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        lock.lock();
        for (auto& text : complete) {
            lines_.push_back({now, std::move(text)});
        }
        if (!complete.empty()) {
            changed_.notify_all();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopping_; });
    }
}

std::optional<size_t> OutputWatcher::waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (lines_[next].text.find(text) != std::string::npos) return next;
        }
        // After a timeout the search still goes on while unread lines remain, so a match that
        // arrived right at the deadline is found.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) {
            return std::nullopt;
        }
    }
}

OutputLine OutputWatcher::line(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.at(index);
}

size_t OutputWatcher::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::vector<OutputLine> OutputWatcher::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

}  // namespace parlen::sim
