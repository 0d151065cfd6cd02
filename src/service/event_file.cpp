/*
 * Formats state changes and answer ends as JSON lines and appends them to a file. addEventFile
 * opens the file and wraps the two record sinks in the modules: each new sink first calls the one
 * it replaced, then formats its record and writes the line. Both sinks share one EventFile, which
 * owns the descriptor.
 */
#include "service/event_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/logger.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "service/fleet_metrics.h"

namespace parlen::service {

namespace {

// A JSON string; state names and reasons are plain words, but nothing here relies on it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char* const HEX = "0123456789abcdef";
            out += "\\u00";
            out += HEX[(c >> 4) & 0xF];
            out += HEX[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Leaves the JSON object open: the caller appends its fields and the closing brace. event goes in
// unescaped, so it must be a plain word.
std::string head(const char* event, int64_t steady_us, uint64_t wall_ms) {
    return std::string("{\"event\":\"") + event + "\",\"steady_us\":" + std::to_string(steady_us) +
           ",\"wall_ms\":" + std::to_string(wall_ms);
}

// Owns the descriptor and closes it. Copying is deleted because two copies would close the same
// descriptor twice.
class EventFile {
public:
    explicit EventFile(int fd) : fd_(fd) {}
    ~EventFile() { ::close(fd_); }
    EventFile(const EventFile&) = delete;
    EventFile& operator=(const EventFile&) = delete;

    static int64_t steadyUs() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The newline is joined to the line first so that both go out in a single write. warned_ has
    // no lock, which relies on the sinks running on one thread.
    void write(std::string line) {
        line += '\n';
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size()) && !warned_) {
            warned_ = true;
            common::Logger::getInstance().warn(std::string("[Events] Could not write an event line: ") +
                                               (written < 0 ? std::strerror(errno) : "short write"));
        }
    }

private:
    const int fd_;
    bool warned_ = false;
};

}  // namespace

std::string stateEventLine(const StateRecord& record, int64_t steady_us, uint64_t wall_ms) {
    return head("state", steady_us, wall_ms) +
           ",\"from\":" + quoted(common::DialogStateMachine::stateToString(record.from)) +
           ",\"to\":" + quoted(common::DialogStateMachine::stateToString(record.to)) +
           ",\"reason\":" + quoted(record.reason) + "}";
}

std::string answerEventLine(const TurnRecord& record, int64_t steady_us, uint64_t wall_ms) {
    std::string line = head("answer", steady_us, wall_ms) + ",\"end\":\"" + FleetMetrics::answerEndName(record.end) +
                       "\",\"dialog_end\":\"" + FleetMetrics::answerEndName(record.dialog_end) +
                       "\",\"reason\":" + quoted(record.reason) + ",\"audio\":" + (record.audio ? "true" : "false");
    // Tests whether the value is present, not what it is: a latency of 0 is written, an absent one
    // leaves its field out.
    auto add = [&line](const char* name, const std::optional<int64_t>& value) {
        if (value) {
            line += std::string(",\"") + name + "\":" + std::to_string(*value);
        }
    };
    add("wake_to_uplink_ms", record.wake_to_uplink_ms);
    add("asr_to_audio_ms", record.final_asr_to_audio_ms);
    add("audio_to_speaking_ms", record.audio_to_speaking_ms);
    add("last_sample_to_finish_ms", record.last_sample_to_finish_ms);
    return line + "}";
}

bool addEventFile(DialogModules& modules, const std::string& path) {
    if (path.empty()) {
        return true;
    }
    // O_APPEND puts each write at the file's current end, so lines from earlier runs stay.
    // O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        common::Logger::getInstance().error("[Events] Cannot open the events file " + path + ": " + std::strerror(errno));
        return false;
    }
    // Shared because both sinks use it, and because std::function needs a callable that can be
    // copied.
    const auto file = std::make_shared<EventFile>(fd);
    // The previous sink is moved into the lambda before the assignment replaces it, so it stays in
    // the chain. It may be empty, and calling an empty std::function throws, hence the check.
    modules.state_record_sink = [file, before = std::move(modules.state_record_sink)](const StateRecord& record) {
        if (before) {
            before(record);
        }
        file->write(stateEventLine(record, EventFile::steadyUs(), common::nowMs()));
    };
    modules.turn_record_sink = [file, before = std::move(modules.turn_record_sink)](const TurnRecord& record) {
        if (before) {
            before(record);
        }
        file->write(answerEventLine(record, EventFile::steadyUs(), common::nowMs()));
    };
    common::Logger::getInstance().info("Dialog events written to " + path);
    return true;
}

}  // namespace parlen::service
