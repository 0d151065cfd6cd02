/*
 * Parses one text frame under a depth limit, then picks the message type from its "type" member
 * and copies the members that type uses. Frames that carry nothing for the dialog end in nullopt
 * after a log line, while malformed ones leave as exceptions, so the caller of map must catch. No
 * state is kept here apart from the throttled warnings the caller passes in.
 */
#include "network/downlink_mapper.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/log_excerpt.h"
#include "common/logger.h"
#include "network/console_line.h"

namespace parlen::network {

using common::Logger;
using common::MessageType;
using common::NetworkMessage;
using nlohmann::json;

namespace {

json parseBounded(const std::string& text) {
    // The parser calls this for each element as it goes, so throwing here abandons a deep document
    // before the rest of it is built. Returning true keeps the element.
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
        if (depth > DownlinkMapper::MAX_NESTING_DEPTH) {
            throw std::runtime_error("nested deeper than " + std::to_string(DownlinkMapper::MAX_NESTING_DEPTH) +
                                     " levels");
        }
        return true;
    });
}

std::string stringMember(const json& object, const char* name) {
    const auto found = object.find(name);
    // An absent member reads as empty, but one that is present and not a string makes get throw.
    return found == object.end() ? std::string() : found->get<std::string>();
}

// A string value as it stands; an object's inner string "value", or else the whole object in
// compact form; nothing for any other kind of value.
std::string controlText(const json& message) {
    // {"value":"stop"} and {"value":{"value":"stop"}} both give stop, {"value":{"level":3}} gives
    // {"level":3}, and {"value":7} gives an empty text.
    const auto value = message.find("value");
    if (value == message.end()) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (!value->is_object()) {
        return {};
    }
    const auto inner = value->find("value");
    if (inner != value->end() && inner->is_string()) {
        return inner->get<std::string>();
    }
    return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<NetworkMessage> DownlinkMapper::map(const std::string& text, DownlinkWarnings& warnings) {
    Logger& logger = Logger::getInstance();
    const json message = parseBounded(text);
    if (!message.is_object() || !message.contains("type")) {
        warnings.without_type.warn("[WebSocket] Received message without 'type' field");
        return std::nullopt;
    }
    const std::string type = message.at("type").get<std::string>();
    NetworkMessage result;
    // Read before the type is looked at, so a session_id that is not a string throws even for a
    // hello or an unknown type.
    result.session_id = stringMember(message, "session_id");

    if (type == "hello") {
        logger.info("[WebSocket] Received HELLO response");
        return std::nullopt;
    }
    if (type == "stt") {
        result.type = MessageType::STT;
        result.text = stringMember(message, "text");
    } else if (type == "asr") {
        // Stays apart from STT here, unlike in ProtocolHandler::stringToMessageType, which folds
        // "asr" into STT.
        result.type = MessageType::ASR;
        result.text = stringMember(message, "text");
    } else if (type == "control") {
        result.type = MessageType::CONTROL;
        result.text = controlText(message);
    } else if (type == "tts") {
        result.type = MessageType::TTS;
        result.text = stringMember(message, "text");
        if (message.contains("state")) {
            result.state = message.at("state").get<std::string>();
            // Asked first so that no excerpt is built when debug lines are off. The excerpt is for
            // the log alone; result.state keeps the full text.
            if (logger.isEnabled(common::LogLevel::DEBUG)) {
                logger.debug("[WebSocket] TTS state: " + common::excerpt(result.state));
            }
        }
    } else {
        warnings.unknown_type.warn("[WebSocket] Unknown message type: " + common::excerpt(type));
        return std::nullopt;
    }
    return result;
}

}  // namespace parlen::network
