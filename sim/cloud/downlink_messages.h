#pragma once

// The texts the backend sends, as compact JSON. Members that are empty are left out, so a
// message carries a "session_id" only when one is given.

#include <string>

namespace parlen::sim {

// The answer to the client's hello. Carries a session id of the connection, which the service
// is expected to ignore.
std::string helloReply(int connection);
std::string sessionStartMessage(const std::string& session_id);
std::string sttMessage(const std::string& text, const std::string& session_id = "");
std::string asrMessage(const std::string& text, const std::string& session_id = "");
std::string ttsMessage(const std::string& state, const std::string& text = "", const std::string& session_id = "");
// value_json is put in as JSON when it parses as a JSON object (an object "value" of the
// protocol), otherwise as a string.
std::string controlMessage(const std::string& value_json, const std::string& session_id = "");
std::string interruptMessage();

// Frames the service must reject and survive, by name: "not-json", "not-object", "no-type",
// "unknown-type", "pong", "type-not-string", "text-not-string". Empty for an unknown name.
std::string malformedFrame(const std::string& kind);
// The names malformedFrame knows, separated by spaces.
std::string malformedFrameKinds();

// Whether text is a JSON object whose "type" is the given string.
bool hasType(const std::string& text, const std::string& type);

}  // namespace parlen::sim
