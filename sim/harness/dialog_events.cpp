/*
 * Turns lines of JSON into dialog events and lets a caller wait for a particular state change. The
 * log's update takes new lines from its follower, parses each and appends those that are valid, so
 * an index keeps naming the same event as the log grows. Waiting polls through update, and the
 * index it returns can start a later search.
 */
#include "dialog_events.h"

#include <thread>

#include <nlohmann/json.hpp>

namespace parlen::sim {

std::optional<DialogEvent> DialogEvent::parse(const std::string& line) {
    // With exceptions off, malformed text gives a discarded value, which the object check below
    // rejects.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("steady_us") || !json["steady_us"].is_number_integer()) {
        return std::nullopt;
    }
    // A missing key and a value that is not a string both read as empty, which the checks below
    // treat as absent.
    const auto text = [&json](const char* key) {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    DialogEvent event;
    const std::string kind = text("event");
    if (kind == "state") {
        event.kind = Kind::STATE;
        event.from = text("from");
        event.to = text("to");
        if (event.from.empty() || event.to.empty()) {
            return std::nullopt;
        }
    } else if (kind == "answer") {
        event.kind = Kind::ANSWER;
        event.end = text("end");
        event.dialog_end = text("dialog_end");
        event.audio = json.value("audio", false);
        if (event.end.empty() || event.dialog_end.empty()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    event.reason = text("reason");
    event.at = std::chrono::steady_clock::time_point(std::chrono::microseconds(json["steady_us"].get<int64_t>()));
    return event;
}

std::string DialogEvent::describe() const {
    if (kind == Kind::STATE) {
        return from + " -> " + to + " (reason: " + reason + ")";
    }
    // The dialog's own ending is named only where it differs from the answer's.
    const std::string dialog = end == dialog_end ? "" : dialog_end + " by the dialog, ";
    return "answer ended: " + end + " (" + dialog + "reason: " + reason + ")";
}

DialogEventLog::DialogEventLog(std::filesystem::path path) : follower_(std::move(path)) {}

void DialogEventLog::update() {
    for (const auto& line : follower_.readNewLines()) {
        if (auto event = DialogEvent::parse(line)) {
            events_.push_back(std::move(*event));
        }
    }
}

// Empty strings match anything. The search includes `since` itself, so passing the index of a
// matching event returns it again at once.
std::optional<size_t> DialogEventLog::waitForState(const std::string& from, const std::string& to,
                                                   const std::string& reason, std::chrono::milliseconds timeout,
                                                   size_t since) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        update();
        for (size_t i = since; i < events_.size(); ++i) {
            const DialogEvent& event = events_[i];
            if (event.kind == DialogEvent::Kind::STATE && (from.empty() || event.from == from) &&
                (to.empty() || event.to == to) && (reason.empty() || event.reason == reason)) {
                return i;
            }
        }
        // Checked after the search, so even a zero timeout looks through the log once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace parlen::sim
