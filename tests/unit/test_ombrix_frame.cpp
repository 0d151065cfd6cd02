// The frame parser and the frame helpers of libombrix, fed directly (no serial line).

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_emulator.h"
#include "test_ombrix_support.h"
#include "uart_connector.h"

namespace {

using ombrix::UartConnector;
// The board's frames come from the emulator, which shares no code with the library under test.
using parlen::sim::BoardEmulator;
using Bytes = std::vector<uint8_t>;

// Joins the parts back to back, so that a single parse_bytes call sees several frames, or frames
// with noise around them, as one chunk.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

TEST(OmbrixFrameHelpers, MatchTheProtocolExamples) {
    // The last byte makes the whole frame sum to 0 modulo 256: the nine bytes before it add up to
    // 383, which leaves 127, and 256 - 127 = 129 = 0x81.
    EXPECT_EQ(UartConnector::build_frame("hi", 1), (Bytes{0xA5, 0x01, 0x05, 0x02, 0x00, 0x01, 0x00, 0x68, 0x69, 0x81}));
    const Bytes ack = {0xA5, 0x01, 0xFF, 0x04, 0x00, 0x01, 0x00, 0xA5, 0x00, 0x00, 0x00};
    EXPECT_EQ(UartConnector::calculate_checksum(ack.data(), ack.size()), 0xB1);
    EXPECT_EQ(UartConnector::buffer_to_hex_string(ack.data(), 2), "A5 01 ");
    const Bytes two = {0x0A, 0xFF};
    EXPECT_EQ(UartConnector::buffer_to_hex_string(two.data(), two.size()), "0A FF ");
    EXPECT_EQ(UartConnector::buffer_to_hex_string(two.data(), 0), "");
    EXPECT_EQ(UartConnector::bytes_to_uint16(0x34, 0x12), 0x1234);
    EXPECT_EQ(UartConnector::calculate_checksum(two.data(), 0), 0);

    // A payload longer than 255 bytes fills both length bytes (300 = 0x012C), and the two halves
    // of the sequence number differ, so swapped bytes would show in either field.
    const Bytes built = UartConnector::build_frame(std::string(300, 'z'), 0x0102);
    EXPECT_EQ(built[3], 0x2C);  // 300, low byte first
    EXPECT_EQ(built[4], 0x01);
    EXPECT_EQ(built[5], 0x02);
    EXPECT_EQ(built[6], 0x01);
    EXPECT_EQ(std::accumulate(built.begin(), built.end(), 0u) % 256, 0u);
}

class OmbrixParser : public ::testing::Test {
protected:
    void feed(const Bytes& bytes) { connector_.parse_bytes(bytes.data(), bytes.size()); }
    // The position in the frame that the parser expects next: 0 while it looks for a header, 7
    // throughout the payload, 8 for the checksum.
    int state() const { return connector_.frame_context().state; }

    std::vector<std::pair<double, int>> wakeups_;
    // Declared after wakeups_, which its callback fills, so the vector is built first and
    // destroyed last.
    UartConnector connector_{"/dev/null", [this](double angle, int beam) { wakeups_.emplace_back(angle, beam); }};
};

// With a data length of 0 the parser goes from the seventh byte straight to the checksum, passing
// over the payload state.
TEST_F(OmbrixParser, FrameWithoutPayloadCompletesOnItsEighthByte) {
    const Bytes frame = BoardEmulator::buildFrame(BoardEmulator::ACK, 5, {});
    ASSERT_EQ(frame.size(), 8u);
    feed(Bytes(frame.begin(), frame.end() - 1));
    EXPECT_EQ(state(), 8);
    feed({frame.back()});
    EXPECT_EQ(state(), 0);
}

TEST_F(OmbrixParser, DataLengthLimitIs1016) {
    // The length is sent low byte first, 0x03F8 = 1016; with the eight bytes around the payload
    // that makes a frame of 1024.
    feed({0xA5, 0x01, 0x04, 0xF8, 0x03});  // 1016
    EXPECT_EQ(state(), 5);
    // A second parser is needed because the first is now in the middle of a frame and would read a
    // new header as a sequence byte.
    UartConnector other("/dev/null", nullptr);
    const Bytes too_long = {0xA5, 0x01, 0x04, 0xF9, 0x03};  // 1017
    other.parse_bytes(too_long.data(), too_long.size());
    EXPECT_EQ(other.frame_context().state, 0);
}

TEST_F(OmbrixParser, RecoversFromNoiseAndDeliversFramesInOrder) {
    feed(join({{0x00, 0x42, 0xFF}, BoardEmulator::wakeupFrame(10, 1, 1), {0x13},
               BoardEmulator::wakeupFrame(20, 2, 1)}));
    ASSERT_EQ(wakeups_.size(), 2u);
    EXPECT_EQ(wakeups_[0], std::make_pair(10.0, 1));
    EXPECT_EQ(wakeups_[1], std::make_pair(20.0, 2));
}

TEST_F(OmbrixParser, FrameSplitAcrossChunksCompletesInTheSecond) {
    const Bytes frame = BoardEmulator::wakeupFrame(30, 3, 1);
    // The cut falls inside the payload, after the 7 leading bytes and 13 of the message, so the
    // state must stay at 7 between the calls.
    feed(Bytes(frame.begin(), frame.begin() + 20));
    EXPECT_TRUE(wakeups_.empty());
    EXPECT_EQ(state(), 7);
    feed(Bytes(frame.begin() + 20, frame.end()));
    ASSERT_EQ(wakeups_.size(), 1u);
    EXPECT_EQ(state(), 0);
}

TEST_F(OmbrixParser, HeaderInPlaceOfUserIdIsNotTakenAsANewFrame) {
    // The second 0xA5 fails the user ID check and is used up by it. Were it tried again as a
    // header, the state would be 1 here and 2 after the 0x01 that follows.
    feed({0xA5, 0xA5});
    EXPECT_EQ(state(), 0);
    feed({0x01});
    EXPECT_EQ(state(), 0);
}

// The integers of a wake-up message must fit an int; the JSON library's own conversion would wrap
// them (3000000000 becoming a negative beam).
TEST_F(OmbrixParser, IntegersOutsideTheRangeOfIntAreRefused) {
    struct Case {
        const char* arg1;
        const char* event_type;
        const char* beam;
        std::optional<int> delivered;  // the beam reported, or none: refused
        const char* refused_member = "";
    };
    // Fractions are cut off towards zero, so 2.9 gives 2. The last two cases would pass for a
    // genuine wake-up if they wrapped: 4294967300 is 2^32 + 4 and would become event type 4, and
    // the low 32 bits of the arg1 value are all zero.
    const Case cases[] = {
        {"0", "4", "2147483647", INT_MAX},
        {"0", "4", "-2147483648", INT_MIN},
        {"0", "4", "2.9", 2},
        {"0", "4", "2147483648", std::nullopt, "beam"},
        {"0", "4", "3000000000", std::nullopt, "beam"},
        {"0", "4", "-2147483649", std::nullopt, "beam"},
        {"0", "4", "18446744073709551615", std::nullopt, "beam"},
        {"0", "4", "1e300", std::nullopt, "beam"},
        {"0", "4294967300", "1", std::nullopt, "eventType"},
        {"-9223372036854775808", "4", "1", std::nullopt, "arg1"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.beam);
        // The info member is itself JSON inside a string, hence the escaped quotes; the beam is
        // only read when that inner text is parsed.
        const std::string message = std::string(R"({"type":"aiui_event","content":{"arg1":)") + item.arg1 +
                                    R"(,"eventType":)" + item.event_type +
                                    R"(,"info":"{\"ivw\":{\"angle\":90,\"beam\":)" + item.beam + R"(}}"}})";
        parlen::test::LogTail log;
        // The fixture lives through the whole loop, so wake-ups of the case before would otherwise
        // be counted again.
        wakeups_.clear();
        feed(BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, 1, Bytes(message.begin(), message.end())));
        if (item.delivered) {
            ASSERT_EQ(wakeups_.size(), 1u) << log.text();
            EXPECT_EQ(wakeups_[0].second, *item.delivered);
        } else {
            // The message after << is evaluated only when the check fails, so wakeups_[0] is not
            // touched while the vector is empty.
            EXPECT_TRUE(wakeups_.empty()) << "delivered beam " << wakeups_[0].second;
            EXPECT_TRUE(log.contains(std::string("deal with array_mic msg failed: ") + item.refused_member +
                                     " is outside the range of int"))
                << log.text();
        }
    }
}

TEST(OmbrixParserCallback, StopRequestDropsTheRestOfTheChunk) {
    int delivered = 0;
    // The callback needs the connector that is still being constructed with it, so it goes through
    // this pointer, which must be set before the first byte is parsed.
    UartConnector* self = nullptr;
    UartConnector connector("/dev/null", [&](double, int) {
        ++delivered;
        self->request_stop();
    });
    self = &connector;
    const Bytes chunk = join({BoardEmulator::wakeupFrame(1, 1, 1), BoardEmulator::wakeupFrame(2, 2, 1)});
    connector.parse_bytes(chunk.data(), chunk.size());
    EXPECT_EQ(delivered, 1);
}

TEST(OmbrixParserCallback, ThrowingCallbackLosesOnlyItsOwnFrame) {
    std::vector<int> beams;
    UartConnector connector("/dev/null", [&](double, int beam) {
        beams.push_back(beam);
        if (beam == 1) {
            throw std::runtime_error("callback failed");
        }
    });
    // The beam is recorded before the throw, so both numbers show up only if the exception stays
    // inside parse_bytes and the second frame is still parsed.
    const Bytes chunk = join({BoardEmulator::wakeupFrame(1, 1, 1), BoardEmulator::wakeupFrame(2, 2, 1)});
    connector.parse_bytes(chunk.data(), chunk.size());
    EXPECT_EQ(beams, (std::vector<int>{1, 2}));
}

}  // namespace
