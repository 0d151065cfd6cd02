/*
 * Collects what happens on the backend's connections and mirrors it as JSON lines to an optional
 * file. Handshakes, openings and frames go to both places, pings are only counted in memory, and
 * closings go only to the file. Readers get copies, so what they hold does not change once the
 * lock is released. waitForFrame sleeps on frame_added_ until addFrame signals, and finds its
 * place by a running frame number that stays valid across clearFrames.
 */
#include "frame_recorder.h"

#include "clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace parlen::sim {

namespace {

nlohmann::ordered_json stampedLine(const char* kind, int connection, uint64_t wall_ms, int64_t steady_us) {
    // ordered_json keeps the order of insertion, so each line begins with these four members.
    nlohmann::ordered_json line;
    line["kind"] = kind;
    line["connection"] = connection;
    line["wall_ms"] = wall_ms;
    line["steady_us"] = steady_us;
    return line;
}

std::string dump(const nlohmann::ordered_json& line) {
    // Received text need not be valid UTF-8; the record must still be one readable line.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool FrameRecorder::open(const std::string& record_path) {
    std::lock_guard lock(mutex_);
    // If this fails or open is not called, file_ stays closed and the add methods write no lines.
    file_.open(record_path, std::ios::app);
    return file_.is_open();
}

void FrameRecorder::addHandshake(const Handshake& handshake) {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(handshake);
    if (!file_.is_open()) {
        return;
    }
    auto line = stampedLine("handshake", handshake.connection, wallClockMs(), steadyClockUs());
    line["target"] = handshake.target;
    auto headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : handshake.headers) {
        // The access token stays out of files; "accepted" tells whether it matched.
        headers[name] = name == "authorization" ? "(" + std::to_string(value.size()) + " characters)" : value;
    }
    line["headers"] = headers;
    line["accepted"] = handshake.accepted;
    writeLine(dump(line));
}

void FrameRecorder::addOpened(int connection) {
    std::lock_guard lock(mutex_);
    opened_.push_back(connection);
    if (file_.is_open()) {
        writeLine(dump(stampedLine("opened", connection, wallClockMs(), steadyClockUs())));
    }
}

void FrameRecorder::addClosed(int connection, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) {
        auto line = stampedLine("closed", connection, wallClockMs(), steadyClockUs());
        line["why"] = why;
        writeLine(dump(line));
    }
}

void FrameRecorder::addFrame(const ReceivedFrame& frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    if (file_.is_open()) {
        // A frame brings its own time stamps; the other records read the clocks when their line is
        // made.
        auto line = stampedLine(frame.binary ? "binary" : "text", frame.connection, frame.wall_ms, frame.steady_us);
        if (frame.binary) {
            // The file gets only the size and sample count; the bytes themselves are kept in
            // frames_.
            line["size"] = frame.data.size();
            line["opus_samples"] = frame.opus_samples;
        } else {
            line["text"] = frame.text;
        }
        writeLine(dump(line));
    }
    // Wakes all waiters, because each has its own predicate and a single wake-up could reach one
    // that does not want this frame.
    frame_added_.notify_all();
}

void FrameRecorder::addPing(int connection) {
    std::lock_guard lock(mutex_);
    ++pings_;
    ++pings_by_connection_[connection];
}

std::vector<ReceivedFrame> FrameRecorder::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<Handshake> FrameRecorder::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

int FrameRecorder::connectionCount() const {
    std::lock_guard lock(mutex_);
    // Entries stay after a connection closes, so this counts connections ever opened, not those
    // open now.
    return static_cast<int>(opened_.size());
}

std::vector<int> FrameRecorder::openedConnections() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FrameRecorder::pingsReceived() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

int FrameRecorder::pingsReceived(int connection) const {
    std::lock_guard lock(mutex_);
    const auto it = pings_by_connection_.find(connection);
    return it == pings_by_connection_.end() ? 0 : it->second;
}

std::vector<std::string> FrameRecorder::textsReceived(int connection) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const ReceivedFrame& frame : frames_) {
        if (frame.connection == connection && !frame.binary) {
            texts.push_back(frame.text);
        }
    }
    return texts;
}

bool FrameRecorder::waitForFrame(const std::function<bool(const ReceivedFrame&)>& predicate,
                                 std::chrono::milliseconds timeout) const {
    // Fixed once, so frames that do not match cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    uint64_t next = cleared_before_;  // counts every frame ever recorded, cleared ones included
    while (true) {
        // clearFrames may have passed this waiter's place. With next at 6 and cleared_before_ at
        // 8, the unsigned subtraction below would wrap around.
        next = std::max(next, cleared_before_);
        // With cleared_before_ at 3 and two frames held, a next of 4 copies only the frame at
        // index 1 and then becomes 5. The copy lets the predicate run unlocked, so it may itself
        // call the recorder.
        const std::vector<ReceivedFrame> fresh(frames_.begin() + static_cast<std::ptrdiff_t>(next - cleared_before_),
                                               frames_.end());
        next += fresh.size();
        lock.unlock();
        if (std::any_of(fresh.begin(), fresh.end(), std::cref(predicate))) {
            return true;
        }
        lock.lock();
        // Compares totals, so a frame added while the predicate ran is noticed without waiting for
        // another signal, and clearing alone, which leaves the total unchanged, does not end the
        // wait.
        if (!frame_added_.wait_until(lock, deadline, [&] { return cleared_before_ + frames_.size() != next; })) {
            return false;
        }
    }
}

void FrameRecorder::clearFrames() {
    std::lock_guard lock(mutex_);
    // Must come before the clear, which sets the size to zero.
    cleared_before_ += frames_.size();
    frames_.clear();
}

void FrameRecorder::writeLine(const std::string& line) {
    // dump escapes line breaks inside strings, so the one added here is the only one in a record.
    file_ << line << '\n';
    file_.flush();
}

}  // namespace parlen::sim
