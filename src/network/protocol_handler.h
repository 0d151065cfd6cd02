#pragma once

// The dialog protocol's message builders, its table of message-type names, the framing of an
// audio packet and the farewell-phrase test. Holds no state: any thread may call anything.

#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"

namespace parlen::network {

class ProtocolHandler {
public:
    // {"type":...,"session_id":...,"text":...,"timestamp":...}; session id and text only when not
    // empty. Audio data and state are not written.
    std::string serializeToJson(const common::NetworkMessage& message) const;
    // A light scanner for "type", "session_id" and "text", not a JSON parser: escapes are not
    // interpreted, missing keys leave their fields as they are. Sets the timestamp to now.
    // Always true.
    bool deserializeFromJson(const std::string& json, common::NetworkMessage& message) const;

    // 25-byte little-endian header (sequence, timestamp, rate, channels, length), then the data.
    std::vector<uint8_t> serializeAudioPacket(const common::AudioPacket& packet) const;
    // False for fewer than 25 bytes, and when the length field disagrees with the input size
    // (the header fields have been written then).
    bool deserializeAudioPacket(const std::vector<uint8_t>& data, common::AudioPacket& packet) const;

    std::string createPingMessage() const;
    std::string createSessionStartMessage(const std::string& session_id) const;
    std::string createSessionEndMessage(const std::string& session_id, const std::string& reason) const;
    // The session id is not written: the backend knows the session from the connection.
    std::string createClientStateMessage(const std::string& session_id, const std::string& state) const;

    // "unknown" for a value outside the enumeration.
    static std::string messageTypeToString(common::MessageType type);
    // Exact names; "asr" reads as STT, "ping" and "pong" as HEARTBEAT, anything unknown as AUDIO.
    static common::MessageType stringToMessageType(const std::string& name);

    // Whether the text holds a farewell phrase, ignoring ASCII letter case and how many blanks
    // stand between words. An English phrase counts only as whole words ("bye!" does,
    // "nearby" does not); a Chinese phrase counts wherever it appears.
    bool containsFarewellPhrase(const std::string& text) const;

private:
    static const std::vector<std::string> farewell_phrases_;
};

}  // namespace parlen::network
