/*
 * Converts between the dialog protocol's wire forms and the program's own types, and spots
 * farewells in recognised text. Outgoing JSON is built with nlohmann's ordered type and goes
 * through compact, while incoming JSON is searched for three keys by scanValue. Audio packets pass
 * through the little-endian helpers, whose order of writes and table of read offsets must stay in
 * step. The farewell test normalises the text first and then looks for each listed phrase in it.
 */
#include "network/protocol_handler.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace parlen::network {

using common::AudioPacket;
using common::MessageType;
using common::NetworkMessage;

namespace {

// Sequence 8, timestamp 8, sample rate 4, channels 1 and length 4 bytes: 25 in all.
constexpr std::size_t AUDIO_HEADER_BYTES = 25;

// Invalid UTF-8 in a text becomes U+FFFD instead of failing the whole message.
std::string compact(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <typename Value>
void putLittleEndian(std::vector<uint8_t>& out, Value value) {
    for (std::size_t i = 0; i < sizeof(Value); ++i) {
        // Shifts instead of copying memory, so the bytes come out the same on any host: a uint32_t
        // of 16000 (0x3E80) is written as 80 3E 00 00.
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

template <typename Value>
Value getLittleEndian(const std::vector<uint8_t>& in, std::size_t offset) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Value); ++i) {
        // Each byte is widened before the shift, since a plain int could not hold shifts of up to
        // 56 bits. The caller makes sure that offset + sizeof(Value) lies within the input.
        value |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
    }
    return static_cast<Value>(value);
}

std::string lowerAscii(std::string text) {
    // Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters,
    // which all lie above ASCII, pass through untouched.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// ASCII letters and digits; bytes of other scripts are never part of an English word.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters between the first pair of double quotes after the first ':' that follows the
// quoted key; nothing when the key, the colon or either quote is missing.
bool scanValue(const std::string& json, const std::string& key, std::string& value) {
    // The quotes are part of the search, so looking for "text" does not stop at a longer key such
    // as "context". In {"type":"stt"} the search finds the key, then the colon, then the quotes
    // around stt.
    const std::size_t key_at = json.find("\"" + key + "\"");
    if (key_at == std::string::npos) {
        return false;
    }
    const std::size_t colon = json.find(':', key_at);
    if (colon == std::string::npos) {
        return false;
    }
    const std::size_t open = json.find('"', colon);
    if (open == std::string::npos) {
        return false;
    }
    const std::size_t close = json.find('"', open + 1);
    if (close == std::string::npos) {
        return false;
    }
    // Written only on success; a failed scan leaves the caller's string as it was.
    value = json.substr(open + 1, close - open - 1);
    return true;
}

}  // namespace

// Lower case. "see you" alone also greets ("nice to see you again"), so only its farewell forms
// are listed.
const std::vector<std::string> ProtocolHandler::farewell_phrases_ = {
    "再见",         "拜拜",         "明天见",           "goodbye",           "bye",     "byebye",
    "see you later", "see you soon", "see you tomorrow", "see you next time", "我走了", "我先走了",
};

std::string ProtocolHandler::serializeToJson(const NetworkMessage& message) const {
    // The ordered type writes members in the order they are added, so "type" comes first; the
    // plain json type would sort them by name.
    nlohmann::ordered_json json;
    json["type"] = messageTypeToString(message.type);
    if (!message.session_id.empty()) {
        json["session_id"] = message.session_id;
    }
    if (!message.text.empty()) {
        json["text"] = message.text;
    }
    json["timestamp"] = message.timestamp;
    return compact(json);
}

bool ProtocolHandler::deserializeFromJson(const std::string& json, NetworkMessage& message) const {
    message.timestamp = common::nowMs();
    // Shared by the three scans, which is sound because each result is used only after its own
    // scan succeeded.
    std::string value;
    if (scanValue(json, "type", value)) {
        message.type = stringToMessageType(value);
    }
    if (scanValue(json, "session_id", value)) {
        message.session_id = value;
    }
    if (scanValue(json, "text", value)) {
        message.text = value;
    }
    return true;
}

std::vector<uint8_t> ProtocolHandler::serializeAudioPacket(const AudioPacket& packet) const {
    std::vector<uint8_t> out;
    out.reserve(AUDIO_HEADER_BYTES + packet.data.size());
    // The template argument fixes each field's width on the wire, whatever the type of the struct
    // member. A change of width or order here must be matched in deserializeAudioPacket's offsets
    // and in AUDIO_HEADER_BYTES.
    putLittleEndian<uint64_t>(out, packet.sequence);
    putLittleEndian<uint64_t>(out, packet.timestamp);
    putLittleEndian<uint32_t>(out, packet.sample_rate);
    putLittleEndian<uint8_t>(out, packet.channels);
    putLittleEndian<uint32_t>(out, static_cast<uint32_t>(packet.data.size()));
    out.insert(out.end(), packet.data.begin(), packet.data.end());
    return out;
}

bool ProtocolHandler::deserializeAudioPacket(const std::vector<uint8_t>& data, AudioPacket& packet) const {
    // Must come before the reads below, as getLittleEndian does not check its bounds.
    if (data.size() < AUDIO_HEADER_BYTES) {
        return false;
    }
    packet.sequence = getLittleEndian<uint64_t>(data, 0);
    packet.timestamp = getLittleEndian<uint64_t>(data, 8);
    packet.sample_rate = getLittleEndian<uint32_t>(data, 16);
    packet.channels = getLittleEndian<uint8_t>(data, 20);
    const uint32_t length = getLittleEndian<uint32_t>(data, 21);
    // The sum is made in 64 bits so that a length near the top of uint32_t cannot wrap around to a
    // matching size. A packet with 320 data bytes must be exactly 345 bytes long; both missing and
    // trailing bytes are refused.
    if (AUDIO_HEADER_BYTES + static_cast<uint64_t>(length) != data.size()) {
        return false;
    }
    // Reached only after the length check, so a refused packet leaves packet.data as it was.
    packet.data.assign(data.begin() + AUDIO_HEADER_BYTES, data.end());
    return true;
}

std::string ProtocolHandler::createPingMessage() const {
    return R"({"type":"ping"})";
}

std::string ProtocolHandler::createSessionStartMessage(const std::string& session_id) const {
    nlohmann::ordered_json json;
    json["type"] = "session_start";
    json["session_id"] = session_id;
    return compact(json);
}

std::string ProtocolHandler::createSessionEndMessage(const std::string& session_id, const std::string& reason) const {
    nlohmann::ordered_json json;
    json["type"] = "session_end";
    json["session_id"] = session_id;
    json["reason"] = reason;
    return compact(json);
}

std::string ProtocolHandler::createClientStateMessage(const std::string& /*session_id*/,
                                                      const std::string& state) const {
    nlohmann::ordered_json json;
    json["type"] = "client_state";
    json["state"] = state;
    // The time of this call, not of the state change, which the caller does not pass.
    json["timestamp"] = common::nowMs();
    return compact(json);
}

std::string ProtocolHandler::messageTypeToString(MessageType type) {
    // There is no default case; a value outside the enumeration falls through to the return at the
    // end.
    switch (type) {
    case MessageType::AUDIO:
        return "audio";
    case MessageType::CONTROL:
        return "control";
    case MessageType::TTS:
        return "tts";
    case MessageType::STT:
        return "stt";
    case MessageType::INTERRUPT:
        return "interrupt";
    case MessageType::SESSION_START:
        return "session_start";
    case MessageType::SESSION_END:
        return "session_end";
    case MessageType::HEARTBEAT:
        return "heartbeat";
    case MessageType::ASR:
        return "asr";
    }
    return "unknown";
}

MessageType ProtocolHandler::stringToMessageType(const std::string& name) {
    // Built on the first call and only read afterwards; C++ makes that first initialisation
    // thread-safe. It is not the exact inverse of messageTypeToString: ASR is written as "asr" but
    // read back as STT.
    static const std::map<std::string, MessageType> types = {
        {"audio", MessageType::AUDIO},
        {"control", MessageType::CONTROL},
        {"tts", MessageType::TTS},
        {"stt", MessageType::STT},
        {"asr", MessageType::STT},
        {"interrupt", MessageType::INTERRUPT},
        {"session_start", MessageType::SESSION_START},
        {"session_end", MessageType::SESSION_END},
        {"heartbeat", MessageType::HEARTBEAT},
        {"ping", MessageType::HEARTBEAT},
        {"pong", MessageType::HEARTBEAT},
    };
    const auto found = types.find(name);
    return found == types.end() ? MessageType::AUDIO : found->second;
}

bool ProtocolHandler::containsFarewellPhrase(const std::string& text) const {
    if (text.empty()) {
        return false;
    }
    // Lower-cased, every run of blanks and line breaks one space, so that a phrase matches across
    // a line break or a double space.
    std::string normalised;
    normalised.reserve(text.size());
    // "See  you\nlater" becomes "see you later". A blank run at either end is kept as one space,
    // which does no harm as phrases are searched for anywhere in the text.
    for (const char c : lowerAscii(text)) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank) {
            normalised += c;
        } else if (normalised.empty() || normalised.back() != ' ') {
            normalised += ' ';
        }
    }
    // Phrases are compared byte for byte with the normalised text, so a new entry needs lower case
    // and single spaces, and must not be empty because front and back are read.
    return std::any_of(farewell_phrases_.begin(), farewell_phrases_.end(), [&](const std::string& phrase) {
        // Goes on after a rejected hit, since a later one may stand alone: in "byes, bye" the hit
        // at 0 fails on the following s, and the one at 6 ends the text and counts.
        for (size_t at = normalised.find(phrase); at != std::string::npos; at = normalised.find(phrase, at + 1)) {
            const size_t end = at + phrase.size();
            // A Latin phrase must not be part of a longer word ("see your", "byes"); Chinese text
            // has no word boundaries to check.
            const bool starts_word = !isWordCharacter(phrase.front()) || at == 0 || !isWordCharacter(normalised[at - 1]);
            // The phrase's own last byte is tested first: a Chinese phrase ends in a non-ASCII
            // byte, so its neighbour is not looked at. The test for the end of the text keeps the
            // index in range.
            const bool ends_word =
                !isWordCharacter(phrase.back()) || end == normalised.size() || !isWordCharacter(normalised[end]);
            if (starts_word && ends_word) {
                return true;
            }
        }
        return false;
    });
}

}  // namespace parlen::network
