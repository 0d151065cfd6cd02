// The dialog protocol's builders, type names, audio framing and farewell test.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/types.h"
#include "network/protocol_handler.h"

namespace parlen::network {
namespace {

using common::AudioPacket;
using common::MessageType;
using common::NetworkMessage;

// These tests pin the wire texts and bytes that ProtocolHandler writes, and what it makes of
// incoming ones. Type names and JSON builders are compared with literal strings, so a change of
// member order, spacing or escaping breaks a test. Incoming JSON goes through a lenient scanner
// that fills a caller's message, which one test reuses so that leftover values show which fields
// stayed untouched. Audio packets go out to a fixed binary header plus payload and back again. The
// last test runs a table of sentences through the farewell check.
TEST(ProtocolHandlerTest, TypeNamesBothWays) {
    struct Row {
        MessageType type;
        const char* written;
    };
    const Row rows[] = {
        {MessageType::AUDIO, "audio"},
        {MessageType::CONTROL, "control"},
        {MessageType::TTS, "tts"},
        {MessageType::STT, "stt"},
        {MessageType::INTERRUPT, "interrupt"},
        {MessageType::SESSION_START, "session_start"},
        {MessageType::SESSION_END, "session_end"},
        {MessageType::HEARTBEAT, "heartbeat"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ProtocolHandler::messageTypeToString(row.type), row.written);
        EXPECT_EQ(ProtocolHandler::stringToMessageType(row.written), row.type) << row.written;
    }
    EXPECT_EQ(ProtocolHandler::messageTypeToString(static_cast<MessageType>(9)), "unknown");
    // Aliases work in one direction: "asr" is read as STT, but STT is written as "stt".
    EXPECT_EQ(ProtocolHandler::stringToMessageType("asr"), MessageType::STT);
    EXPECT_EQ(ProtocolHandler::stringToMessageType("ping"), MessageType::HEARTBEAT);
    EXPECT_EQ(ProtocolHandler::stringToMessageType("pong"), MessageType::HEARTBEAT);
    // Matching is case-sensitive, and a name that is not recognised, the empty one included, falls
    // back to AUDIO instead of reporting an error.
    EXPECT_EQ(ProtocolHandler::stringToMessageType("Control"), MessageType::AUDIO);
    EXPECT_EQ(ProtocolHandler::stringToMessageType(""), MessageType::AUDIO);
}

TEST(ProtocolHandlerTest, SerializeWritesOnlyNonEmptyStringsInOrder) {
    ProtocolHandler handler;
    NetworkMessage message;
    message.type = MessageType::TTS;
    message.text = "你好";
    message.state = "start";
    message.audio_data = {1, 2, 3};
    message.timestamp = 12;
    // The empty session_id is left out. The state and audio_data set above do not appear in the
    // text either.
    EXPECT_EQ(handler.serializeToJson(message), R"({"type":"tts","text":"你好","timestamp":12})");

    message.session_id = "s-1";
    message.text = "say \"hi\"";
    // session_id comes before text although it was set later, so the order is fixed by the
    // serializer. The quotes inside the text must come out escaped.
    EXPECT_EQ(handler.serializeToJson(message),
              R"({"type":"tts","session_id":"s-1","text":"say \"hi\"","timestamp":12})");
}

TEST(ProtocolHandlerTest, BuildersWriteExactCompactTexts) {
    ProtocolHandler handler;
    EXPECT_EQ(handler.createPingMessage(), R"({"type":"ping"})");
    EXPECT_EQ(handler.createSessionStartMessage("abc"), R"({"type":"session_start","session_id":"abc"})");
    EXPECT_EQ(handler.createSessionEndMessage("abc", "silence_timeout"),
              R"({"type":"session_end","session_id":"abc","reason":"silence_timeout"})");

    // The two clock readings bracket the call, so the timestamp can be checked without knowing it.
    // Equal values are allowed because all three may fall in the same millisecond.
    const uint64_t before = common::nowMs();
    const std::string state = handler.createClientStateMessage("abc", "speaking");
    const uint64_t after = common::nowMs();
    // ordered_json keeps the members as written. Plain nlohmann::json would sort the keys and put
    // "state" first, hiding the order under test.
    const auto parsed = nlohmann::ordered_json::parse(state);
    // Three members means that the session id passed in is not part of this message.
    ASSERT_EQ(parsed.size(), 3u);
    auto member = parsed.begin();
    EXPECT_EQ(member.key(), "type");
    EXPECT_EQ(*member, "client_state");
    // The increment moves the shared iterator, so each following value check reads the member
    // whose key was just compared.
    EXPECT_EQ((++member).key(), "state");
    EXPECT_EQ(*member, "speaking");
    EXPECT_EQ((++member).key(), "timestamp");
    ASSERT_TRUE(member->is_number_unsigned());
    EXPECT_GE(member->get<uint64_t>(), before);
    EXPECT_LE(member->get<uint64_t>(), after);
    EXPECT_EQ(state, R"({"type":"client_state","state":"speaking","timestamp":)" + member->dump() + "}");
}

TEST(ProtocolHandlerTest, LightScannerReadsQuotedValuesWithoutJsonRules) {
    ProtocolHandler handler;
    NetworkMessage message;
    message.session_id = "kept";
    const uint64_t before = common::nowMs();
    // Blanks around the key and the colon are accepted. The text has no timestamp, so the one
    // checked next comes from the clock during the call.
    EXPECT_TRUE(handler.deserializeFromJson(R"({ "type" : "control", "text": "a\"b" })", message));
    EXPECT_GE(message.timestamp, before);
    EXPECT_EQ(message.type, MessageType::CONTROL);
    EXPECT_EQ(message.session_id, "kept");  // key missing: unchanged
    EXPECT_EQ(message.text, "a\\");         // escapes are not interpreted

    EXPECT_TRUE(handler.deserializeFromJson(R"({"type":"asr","session_id":"x9"})", message));
    EXPECT_EQ(message.type, MessageType::STT);
    EXPECT_EQ(message.session_id, "x9");

    // Text without any known key still returns true, so the result does not tell whether anything
    // was read. The type stays STT from the previous call.
    EXPECT_TRUE(handler.deserializeFromJson("not json at all", message));
    EXPECT_EQ(message.type, MessageType::STT);
    // A value without its closing quote counts as absent; otherwise the type would now be TTS.
    EXPECT_TRUE(handler.deserializeFromJson(R"({"type":"tts)", message));  // no closing quote
    EXPECT_EQ(message.type, MessageType::STT);
}

TEST(ProtocolHandlerTest, AudioPacketFraming) {
    ProtocolHandler handler;
    AudioPacket packet;
    // Every byte differs, so a swapped byte order cannot go unnoticed.
    packet.sequence = 0x0102030405060708ull;
    packet.timestamp = 1700000000123ull;
    packet.sample_rate = 16000;
    packet.channels = 2;
    packet.data = {0xAA, 0xBB, 0xCC};
    const std::vector<uint8_t> frame = handler.serializeAudioPacket(packet);
    // The header takes 8 + 8 + 4 + 1 + 4 = 25 bytes, and the three data bytes make 28.
    ASSERT_EQ(frame.size(), 28u);
    const std::vector<uint8_t> header(frame.begin(), frame.begin() + 25);
    // Numbers are little-endian: 16000 is 0x3E80 and is written as 80 3E 00 00.
    const std::vector<uint8_t> expected_header = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
        0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0x00, 0x00,  // timestamp
        0x80, 0x3E, 0x00, 0x00,                          // 16000
        0x02,                                            // channels
        0x03, 0x00, 0x00, 0x00,                          // length
    };
    EXPECT_EQ(header, expected_header);

    AudioPacket back;
    ASSERT_TRUE(handler.deserializeAudioPacket(frame, back));
    EXPECT_EQ(back.sequence, packet.sequence);
    EXPECT_EQ(back.timestamp, packet.timestamp);
    EXPECT_EQ(back.sample_rate, packet.sample_rate);
    EXPECT_EQ(back.channels, packet.channels);
    EXPECT_EQ(back.data, packet.data);
}

TEST(ProtocolHandlerTest, AudioPacketFramingRejectsShortAndInconsistentInput) {
    ProtocolHandler handler;
    AudioPacket packet;
    // Old data is put in first, to show that a frame with an empty payload clears it.
    packet.data = {9, 9};
    // 25 zero bytes are a complete header with length 0, the smallest valid frame. One byte less
    // is refused.
    EXPECT_TRUE(handler.deserializeAudioPacket(std::vector<uint8_t>(25, 0), packet));
    EXPECT_TRUE(packet.data.empty());

    EXPECT_FALSE(handler.deserializeAudioPacket(std::vector<uint8_t>(24, 0), packet));

    std::vector<uint8_t> inconsistent(30, 0);
    inconsistent[16] = 0x44;  // sample rate 68
    // The length field starts at offset 8 + 8 + 4 + 1 = 21, low byte first.
    inconsistent[21] = 4;     // says 4 bytes follow, 5 do
    AudioPacket partly;
    // A refused frame can leave the packet partly overwritten, so callers must look at the result
    // before using it.
    EXPECT_FALSE(handler.deserializeAudioPacket(inconsistent, partly));
    EXPECT_EQ(partly.sample_rate, 68u);  // the header was read before the check
    EXPECT_TRUE(partly.data.empty());

    std::vector<uint8_t> huge_length(25, 0);
    // This length is 4294967295. Added to 25 in 32 bits it would wrap to 24, less than the frame's
    // size, so a careless size check could let it through.
    huge_length[21] = huge_length[22] = huge_length[23] = huge_length[24] = 0xFF;
    EXPECT_FALSE(handler.deserializeAudioPacket(huge_length, partly));
}

TEST(ProtocolHandlerTest, FarewellPhrases) {
    ProtocolHandler handler;
    struct Row {
        const char* text;
        bool farewell;
    };
    // Case is ignored and any run of white space separates words, while English phrases must end
    // at a word boundary: "goodbyes" and "see your" do not count. "See you" needs a fitting
    // continuation such as "later" or "soon". The Chinese phrases are found inside a longer
    // sentence.
    const Row rows[] = {
        {"Well, GoodBye then", true},
        {"bye!", true},
        {"Bye-bye, robot", true},
        {"byebye", true},
        {"OK. Bye", true},
        {"SEE YOU later", true},
        {"I will see you\n   soon.", true},
        {"拜拜啦，下次聊", true},
        {"好的，明天见", true},
        {"我先走了", true},
        {"", false},
        {"hello there", false},
        {"nice to see you again", false},
        {"Nice to see you.", false},
        {"see your map", false},
        {"the charger is nearby", false},
        {"standby mode", false},
        {"goodbyes are hard", false},
        {"see you laterally", false},
        {"再来一次", false},
        {"b y e", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(handler.containsFarewellPhrase(row.text), row.farewell) << row.text;
    }
}

}  // namespace
}  // namespace parlen::network
