/*
 * Builds the JSON texts that the backend sends and checks the type of a given text. The message
 * builders start from typed, add their own members and finish with dump, so member order and the
 * handling of invalid UTF-8 are the same for them. The malformed frames bypass both helpers and
 * come word for word from a fixed table, which is built on first use and not changed afterwards.
 */
#include "downlink_messages.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace parlen::sim {

namespace {

using Json = nlohmann::ordered_json;

Json typed(const char* type, const std::string& session_id) {
    Json message;
    message["type"] = type;
    if (!session_id.empty()) {
        message["session_id"] = session_id;
    }
    return message;
}

std::string dump(const Json& message) {
    // With its default handler nlohmann's dump throws on invalid UTF-8; replace puts U+FFFD there
    // instead, so a text with broken bytes still gives a message.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::vector<std::pair<std::string, std::string>>& malformedFrames() {
    static const std::vector<std::pair<std::string, std::string>> frames = {
        {"not-json", "this is not json {"},
        {"not-object", "[\"type\",\"tts\"]"},
        {"no-type", "{\"session_id\":\"no-type\",\"text\":\"a message without its type\"}"},
        {"unknown-type", "{\"type\":\"weather_report\",\"text\":\"sunny\"}"},
        {"pong", "{\"type\":\"pong\"}"},
        {"type-not-string", "{\"type\":7}"},
        {"text-not-string", "{\"type\":\"stt\",\"text\":42}"},
    };
    return frames;
}

}  // namespace

std::string helloReply(int connection) {
    // Connection 3 gives {"type":"hello","session_id":"connection-3"}.
    return dump(typed("hello", "connection-" + std::to_string(connection)));
}

std::string sessionStartMessage(const std::string& session_id) {
    return dump(typed("session_start", session_id));
}

std::string sttMessage(const std::string& text, const std::string& session_id) {
    auto message = typed("stt", session_id);
    // Written even when empty, unlike the text of a tts message.
    message["text"] = text;
    return dump(message);
}

std::string asrMessage(const std::string& text, const std::string& session_id) {
    auto message = typed("asr", session_id);
    message["text"] = text;
    return dump(message);
}

std::string ttsMessage(const std::string& state, const std::string& text, const std::string& session_id) {
    auto message = typed("tts", session_id);
    message["state"] = state;
    if (!text.empty()) {
        message["text"] = text;
    }
    return dump(message);
}

std::string controlMessage(const std::string& value_json, const std::string& session_id) {
    auto message = typed("control", session_id);
    // Without exceptions, bad input gives a discarded value, which is not an object. So
    // {"level":5} goes in as an object, while 5 and [1], though valid JSON, are stored as strings
    // just like plain words.
    auto value = Json::parse(value_json, nullptr, false);
    if (value.is_object()) {
        message["value"] = std::move(value);
    } else {
        message["value"] = value_json;
    }
    return dump(message);
}

std::string interruptMessage() {
    return dump(typed("interrupt", ""));
}

std::string malformedFrame(const std::string& kind) {
    for (const auto& [name, frame] : malformedFrames()) {
        if (name == kind) {
            return frame;
        }
    }
    return "";
}

std::string malformedFrameKinds() {
    std::string kinds;
    for (const auto& entry : malformedFrames()) {
        kinds += (kinds.empty() ? "" : " ") + entry.first;
    }
    return kinds;
}

bool hasType(const std::string& text, const std::string& type) {
    const auto message = Json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return false;
    }
    const auto it = message.find("type");
    // The string check must come before get, which would throw on a message such as {"type":7}.
    return it != message.end() && it->is_string() && it->get<std::string>() == type;
}

}  // namespace parlen::sim
