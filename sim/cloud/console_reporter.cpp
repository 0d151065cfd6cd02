/*
 * Turns backend events into time-stamped lines on one output stream. Text, pings and connection
 * events are printed as they come, while audio frames are added up in runs_, one run per
 * connection and direction, and show as one summary when the run ends. A run ends when a text
 * message passes on its connection in either direction, when the connection closes, or when
 * flushIdle finds it quiet. The reporting methods take mutex_ and then call the private helpers,
 * which expect it held and must not lock it again.
 */
#include "console_reporter.h"

#include "opus_uplink_decoder.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <vector>

namespace parlen::sim {

namespace {

std::string clockText() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts agree; 7 ms is padded to ".007"
    // below.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis;
    return text.str();
}

std::string kilobytes(std::size_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1024.0 << " KB";
    return text.str();
}

}  // namespace

ConsoleReporter::ConsoleReporter(std::ostream& out) : out_(out) {}

void ConsoleReporter::say(const std::string& text) {
    std::lock_guard lock(mutex_);
    line(text);
}

void ConsoleReporter::flushIdle() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Keys are collected first because endRun erases from runs_, which would invalidate the
    // iterator of the loop.
    std::vector<int> idle;
    for (const auto& [key, run] : runs_) {
        if (now - run.last >= std::chrono::seconds(1)) {
            idle.push_back(key);
        }
    }
    for (const int key : idle) {
        endRun(key);
    }
}

void ConsoleReporter::onHandshake(const Handshake& handshake) {
    std::lock_guard lock(mutex_);
    // Only the presence of the header is printed, not its value, so the token stays out of the
    // output.
    const auto authorization = handshake.headers.find("authorization");
    line("#" + std::to_string(handshake.connection) + " handshake " + handshake.target + " (authorization " +
         (authorization == handshake.headers.end() ? "absent" : "present") + ") " +
         (handshake.accepted ? "accepted" : "refused"));
}

void ConsoleReporter::onOpened(int connection) {
    std::lock_guard lock(mutex_);
    line("#" + std::to_string(connection) + " open");
}

void ConsoleReporter::onClosed(int connection, const std::string& why) {
    std::lock_guard lock(mutex_);
    // Ended first, so that the audio totals stand above the line that closes the connection.
    endRuns(connection);
    line("#" + std::to_string(connection) + " closed: " + why);
}

void ConsoleReporter::onReceived(const ReceivedFrame& frame, const std::vector<int16_t>&) {
    std::lock_guard lock(mutex_);
    if (!frame.binary) {
        endRuns(frame.connection);
        line("#" + std::to_string(frame.connection) + " <- " + frame.text);
        return;
    }
    auto& run = runs_[frame.connection];
    // The lookup has just made an empty run if none was open, so zero frames marks the start of a
    // run, the one moment it is announced.
    if (run.frames == 0) {
        line("#" + std::to_string(frame.connection) + " <- audio ...");
    }
    ++run.frames;
    run.bytes += frame.data.size();
    if (frame.opus_samples > 0) {
        run.samples += frame.opus_samples;
    } else {
        // Such a frame still counts in frames and bytes but adds no playing time.
        ++run.undecodable;
    }
    run.last = std::chrono::steady_clock::now();
}

void ConsoleReporter::onPing(int connection, bool answered) {
    std::lock_guard lock(mutex_);
    line("#" + std::to_string(connection) + " <- ping frame" + (answered ? "" : " (not answered)"));
}

void ConsoleReporter::onSent(int connection, bool binary, const std::string& text, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!binary) {
        endRuns(connection);
        line("#" + std::to_string(connection) + " -> " + text);
        return;
    }
    // The negative key keeps sent audio apart from received audio: connection 3 uses the keys 3
    // and -3. This needs connection numbers above zero.
    auto& run = runs_[-connection];
    ++run.frames;
    run.bytes += size;
    run.last = std::chrono::steady_clock::now();
}

void ConsoleReporter::endRun(int key) {
    const auto it = runs_.find(key);
    if (it == runs_.end()) {
        return;
    }
    // A copy, because the erase destroys the entry before the summary is printed.
    const AudioRun run = it->second;
    runs_.erase(it);
    const int connection = key < 0 ? -key : key;
    if (key < 0) {
        line("#" + std::to_string(connection) + " -> audio: " + std::to_string(run.frames) + " frames, " +
             kilobytes(run.bytes));
        return;
    }
    // Multiplying by 1000 before the integer division keeps the fractions of a second.
    line("#" + std::to_string(connection) + " <- audio: " + std::to_string(run.frames) + " frames, " +
         std::to_string(run.samples * 1000 / OpusUplinkDecoder::SAMPLE_RATE) + " ms of audio, " +
         kilobytes(run.bytes) + (run.undecodable > 0 ? ", " + std::to_string(run.undecodable) + " undecodable" : ""));
}

void ConsoleReporter::endRuns(int connection) {
    endRun(connection);
    endRun(-connection);
}

void ConsoleReporter::line(const std::string& text) {
    out_ << '[' << clockText() << "] " << text << std::endl;
}

}  // namespace parlen::sim
