// libombrix over a real pseudo-terminal, with the board emulator speaking the board's side.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_emulator.h"
#include "ombrix/ombrix.h"
#include "test_ombrix_support.h"

namespace {

using namespace std::chrono_literals;
using parlen::sim::BoardEmulator;
using parlen::test::LogTail;
using parlen::test::waitUntil;
using parlen::test::WakeupRecorder;
using Bytes = std::vector<uint8_t>;

// Runs init_ombrix on a thread of its own; ends it through stop_ombrix and joins it.
class LinkThread {
public:
    LinkThread(std::string device, std::function<void(double, int)> callback)
        : thread_([this, device, callback]() mutable {
              ombrix::init_ombrix(device, std::move(callback));
              finished_ = true;
          }) {}

    ~LinkThread() {
        // The loop may not have created its connector yet when the first request is made.
        while (!waitUntil([this] { return finished(); }, 100ms)) {
            ombrix::stop_ombrix();
        }
        thread_.join();
    }

    bool finished() const { return finished_.load(); }

private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// True when no byte after the first is a header byte, so that the parser's recovery from a bad
// frame cannot depend on where such a byte happens to fall.
bool noHeaderByteAfterStart(const Bytes& bytes) {
    return std::find(bytes.begin() + 1, bytes.end(), BoardEmulator::HEADER) == bytes.end();
}

class OmbrixLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.isOpen());
        link_ = std::make_unique<LinkThread>(board_.devicePath(), recorder_.callback());
        ASSERT_TRUE(board_.connect(20s)) << "the library never answered a handshake";
    }

    void TearDown() override { link_.reset(); }

    // Everything sent before has been handled once the library answers this handshake.
    void sync() { ASSERT_TRUE(board_.handshake(board_.nextSequence(), 10s)); }

    // After a frame that must be lost and a good one behind it: only the good one was reported.
    void expectOnlyWakeupAt(double angle) {
        ASSERT_TRUE(recorder_.waitForCount(1));
        sync();
        const auto wakeups = recorder_.wakeups();
        ASSERT_EQ(wakeups.size(), 1u) << "a frame that had to be dropped reached the callback";
        EXPECT_DOUBLE_EQ(wakeups[0].angle, angle);
    }

    BoardEmulator board_;
    WakeupRecorder recorder_;
    std::unique_ptr<LinkThread> link_;
};

TEST_F(OmbrixLink, HandshakeIsAnsweredWithTheEchoedSequenceBytes) {
    board_.takeFrames();
    ASSERT_TRUE(board_.sendRaw(BoardEmulator::buildFrame(BoardEmulator::HANDSHAKE, 0x0001, {0xA5, 0x00, 0x00, 0x00})));
    const auto ack = board_.waitForFrame(BoardEmulator::ACK, 10s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->bytes, (Bytes{0xA5, 0x01, 0xFF, 0x04, 0x00, 0x01, 0x00, 0xA5, 0x00, 0x00, 0x00, 0xB1}));

    EXPECT_TRUE(board_.handshake(0xBEEF, 10s));
}

TEST_F(OmbrixLink, HandshakesThatMustNotBeAnsweredAreNot) {
    LogTail log;
    Bytes wrong_checksum = BoardEmulator::buildFrame(BoardEmulator::HANDSHAKE, 0x0101, {0xA5, 0x00, 0x00, 0x00});
    wrong_checksum.back() ^= 0x01;
    const Bytes other_payload = BoardEmulator::buildFrame(BoardEmulator::HANDSHAKE, 0x0102, {0xA5, 0x00, 0x00, 0x01});
    const Bytes ten_bytes = BoardEmulator::buildFrame(BoardEmulator::HANDSHAKE, 0x0103, {0xA5, 0x00});
    for (const Bytes& handshake : {wrong_checksum, other_payload, ten_bytes}) {
        ASSERT_TRUE(board_.sendRaw(handshake));
    }
    sync();
    for (const auto& frame : board_.takeFrames()) {
        EXPECT_NE(frame.type, BoardEmulator::ACK) << "unexpected acknowledgement for sequence " << frame.sequence;
    }
    EXPECT_TRUE(log.waitFor("checksum failed for handshake!"));
}

TEST_F(OmbrixLink, TextFramesFollowTheProtocolAndNumberTheirSequence) {
    ASSERT_TRUE(ombrix::send_ombrix_str("hi"));
    auto frame = board_.waitForFrame(BoardEmulator::CONTROLLER_MESSAGE, 10s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->bytes, (Bytes{0xA5, 0x01, 0x05, 0x02, 0x00, 0x01, 0x00, 0x68, 0x69, 0x81}));

    const std::string largest(1016, 'x');
    ASSERT_TRUE(ombrix::send_ombrix_str(largest));
    frame = board_.waitForFrame(BoardEmulator::CONTROLLER_MESSAGE, 10s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->bytes.size(), 1024u);
    EXPECT_EQ(frame->sequence, 2);
    EXPECT_TRUE(frame->checksum_ok);

    // A frame the board would refuse is not sent, and says so.
    LogTail log;
    EXPECT_FALSE(ombrix::send_ombrix_str(std::string(1017, 'x')));
    EXPECT_TRUE(log.waitFor("exceeds the 1016-byte frame limit"));

    ASSERT_TRUE(ombrix::send_ombrix_str("after"));
    frame = board_.waitForFrame(BoardEmulator::CONTROLLER_MESSAGE, 10s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "after");
    EXPECT_EQ(frame->sequence, 3);
    EXPECT_TRUE(frame->checksum_ok);
}

TEST_F(OmbrixLink, WakeupReachesTheCallbackWithAngleAndBeam) {
    ASSERT_TRUE(board_.sendWakeup(230.5, 3));
    ASSERT_TRUE(recorder_.waitForCount(1));
    // An integer angle, as the board writes whole degrees.
    const std::string integer_angle =
        R"({"type":"aiui_event","content":{"arg1":0,"eventType":4,"info":"{\"ivw\":{\"angle\":90,\"beam\":0}}"}})";
    ASSERT_TRUE(board_.sendDeviceMessage(integer_angle));
    ASSERT_TRUE(recorder_.waitForCount(2));

    const auto wakeups = recorder_.wakeups();
    ASSERT_EQ(wakeups.size(), 2u);
    EXPECT_DOUBLE_EQ(wakeups[0].angle, 230.5);
    EXPECT_EQ(wakeups[0].beam, 3);
    EXPECT_DOUBLE_EQ(wakeups[1].angle, 90.0);
    EXPECT_EQ(wakeups[1].beam, 0);
}

TEST_F(OmbrixLink, TwoWakeupsInOneChunkArriveInOrderBeforeThePause) {
    Bytes chunk = BoardEmulator::wakeupFrame(230, 1, board_.nextSequence());
    const Bytes second = BoardEmulator::wakeupFrame(45, 2, board_.nextSequence());
    chunk.insert(chunk.end(), second.begin(), second.end());
    ASSERT_LE(chunk.size(), 256u) << "both frames must fit one read";
    ASSERT_TRUE(board_.sendRaw(chunk));

    ASSERT_TRUE(recorder_.waitForCount(2));
    const auto wakeups = recorder_.wakeups();
    EXPECT_DOUBLE_EQ(wakeups[0].angle, 230.0);
    EXPECT_EQ(wakeups[0].beam, 1);
    EXPECT_DOUBLE_EQ(wakeups[1].angle, 45.0);
    EXPECT_EQ(wakeups[1].beam, 2);
    // The one-second pause follows the chunk, not each wake-up.
    EXPECT_LT(wakeups[1].at - wakeups[0].at, 900ms);
}

TEST_F(OmbrixLink, FrameCutByTheReadSizeSurvivesThePauseAfterAWakeup) {
    // The first read takes 256 bytes: the first wake-up and the start of the second, whose rest
    // waits in the driver during the pause and must not be dropped as stale afterwards.
    const std::string padded_message =
        R"({"type":"aiui_event","padding":")" + std::string(100, 'p') +
        R"(","content":{"arg1":0,"eventType":4,"info":"{\"ivw\":{\"angle\":10,\"beam\":1}}"}})";
    Bytes chunk = BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, board_.nextSequence(), bytesOf(padded_message));
    ASSERT_LT(chunk.size(), 256u);
    const Bytes second = BoardEmulator::wakeupFrame(20, 2, board_.nextSequence());
    chunk.insert(chunk.end(), second.begin(), second.end());
    ASSERT_GT(chunk.size(), 256u);
    ASSERT_TRUE(board_.sendRaw(chunk));

    ASSERT_TRUE(recorder_.waitForCount(2));
    EXPECT_DOUBLE_EQ(recorder_.wakeups()[1].angle, 20.0);
}

TEST_F(OmbrixLink, FrameSplitAcrossWritesCompletes) {
    const Bytes frame = BoardEmulator::wakeupFrame(300, 4, board_.nextSequence());
    ASSERT_TRUE(board_.sendInParts(frame, 9, 200ms));
    ASSERT_TRUE(recorder_.waitForCount(1));
    EXPECT_DOUBLE_EQ(recorder_.wakeups()[0].angle, 300.0);
    EXPECT_EQ(recorder_.wakeups()[0].beam, 4);
}

TEST_F(OmbrixLink, StalePartialFrameIsDroppedAndTheNextFrameIsRead) {
    LogTail log;
    const Bytes stale = BoardEmulator::wakeupFrame(111, 1, board_.nextSequence());
    ASSERT_TRUE(noHeaderByteAfterStart(stale));
    // The loop wakes when the partial frame turns stale, so a gap of half a second more than the
    // limit is noticed before the rest arrives.
    ASSERT_TRUE(board_.sendInParts(stale, 10, 1500ms));
    ASSERT_TRUE(board_.sendWakeup(222, 2));

    expectOnlyWakeupAt(222.0);
    EXPECT_TRUE(log.waitFor("Frame timeout detected, resetting parser. State was at position 7"));
}

TEST_F(OmbrixLink, SecondHeaderInPlaceOfTheUserIdLosesThatFrame) {
    LogTail log;
    Bytes bytes = {0xA5};
    const Bytes lost = BoardEmulator::wakeupFrame(1, 1, board_.nextSequence());
    ASSERT_TRUE(noHeaderByteAfterStart(lost));
    bytes.insert(bytes.end(), lost.begin(), lost.end());
    ASSERT_TRUE(board_.sendRaw(bytes));
    ASSERT_TRUE(board_.sendWakeup(2, 2));

    expectOnlyWakeupAt(2.0);
    EXPECT_TRUE(log.waitFor("Invalid USER_ID: 0xA5, expected 0x01"));
}

TEST_F(OmbrixLink, LargestAcceptedFrameCarriesAWakeup) {
    std::string message = BoardEmulator::wakeupMessage(77, 7);
    message.append(BoardEmulator::MAX_DATA_LENGTH - message.size(), ' ');  // JSON allows trailing blanks
    const Bytes frame = BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, board_.nextSequence(), bytesOf(message));
    ASSERT_EQ(frame.size(), 1024u);
    ASSERT_TRUE(board_.sendRaw(frame));
    ASSERT_TRUE(recorder_.waitForCount(1));
    EXPECT_DOUBLE_EQ(recorder_.wakeups()[0].angle, 77.0);
}

struct BadInput {
    const char* name;
    Bytes bytes;
    const char* logged;  // a part of the line the library writes for it; empty: none
    bool cut = false;    // the parser abandons it midway and scans the rest for a header
};

std::vector<BadInput> badInputs(BoardEmulator& board) {
    auto device = [&](const std::string& text) {
        return BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, board.nextSequence(), bytesOf(text));
    };
    auto wakeupWithInfo = [&](const std::string& content) {
        return device(R"({"type":"aiui_event","content":)" + content + "}");
    };
    Bytes wrong_user = BoardEmulator::wakeupFrame(5, 5, board.nextSequence());
    wrong_user[1] = 0x02;
    Bytes wrong_checksum = BoardEmulator::wakeupFrame(6, 6, board.nextSequence());
    wrong_checksum.back() = static_cast<uint8_t>(wrong_checksum.back() + 1);
    Bytes ack_wrong_checksum = BoardEmulator::acknowledgementFor(board.nextSequence());
    ack_wrong_checksum.back() = static_cast<uint8_t>(ack_wrong_checksum.back() + 1);

    return {
        {"garbage", {0x00, 0x13, 0x37, 0xFF, 0x7E}, ""},
        {"wrong USER_ID", wrong_user, "Invalid USER_ID: 0x02, expected 0x01", true},
        {"length 1017", BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, 0x0303, Bytes(1017, '0')),
         "Frame length too large: 1017", true},
        {"length 65535", {0xA5, 0x01, 0x04, 0xFF, 0xFF}, "Frame length too large: 65535", true},
        {"wrong checksum", wrong_checksum, "checksum failed! ignore array_mic msg {"},
        {"no payload", BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, 0x0304, {}),
         "ERROR RAW msg = [A5 01 04 00 00 04 03 "},
        {"not JSON", device("{\"type\":"), "deal with array_mic msg failed: "},
        {"type not a string", device(R"({"type":7})"), "deal with array_mic msg failed: "},
        {"no eventType", wakeupWithInfo(R"({"arg1":0,"info":"{\"ivw\":{\"angle\":1,\"beam\":1}}"})"),
         "deal with array_mic msg failed: "},
        {"eventType a string", wakeupWithInfo(R"({"arg1":0,"eventType":"4","info":"{}"})"),
         "deal with array_mic msg failed: "},
        {"info an object", wakeupWithInfo(R"({"arg1":0,"eventType":4,"info":{"ivw":{"angle":1,"beam":1}}})"),
         "deal with array_mic msg failed: "},
        {"info not JSON", wakeupWithInfo(R"({"arg1":0,"eventType":4,"info":"ivw"})"),
         "deal with array_mic msg failed: "},
        {"beam beyond int", wakeupWithInfo(R"({"arg1":0,"eventType":4,"info":"{\"ivw\":{\"angle\":1,\"beam\":3000000000}}"})"),
         "deal with array_mic msg failed: beam is outside the range of int"},
        {"angle a string", wakeupWithInfo(R"({"arg1":0,"eventType":4,"info":"{\"ivw\":{\"angle\":\"1\",\"beam\":1}}"})"),
         "deal with array_mic msg failed: "},
        {"other event", device(R"({"type":"other_event"})"), R"(Received device msg: {"type":"other_event"})"},
        {"no type", device(R"({"hello":1})"), R"(deal with other array_mic msg: {"hello":1})"},
        {"array", device("[1,2]"), "deal with other array_mic msg: [1,2]"},
        {"unknown type", BoardEmulator::buildFrame(0x07, 0x0305, {0x01}), "Received Unknown msg_type: 0x07, msg: A5 01 07 "},
        {"controller msg from the board", BoardEmulator::buildFrame(BoardEmulator::CONTROLLER_MESSAGE, 0x0306, bytesOf("x")),
         "Received controller msg: A5 01 05 01 00 06 03 78 "},
        {"ACK with a wrong checksum", ack_wrong_checksum, "Received ACK msg: A5 01 FF 04 00 "},
    };
}

TEST_F(OmbrixLink, BadInputIsLoggedAndDroppedAndTheLinkGoesOn) {
    for (const BadInput& input : badInputs(board_)) {
        SCOPED_TRACE(input.name);
        if (input.cut) {
            ASSERT_TRUE(noHeaderByteAfterStart(input.bytes)) << "the case would depend on where a header byte falls";
        }
        LogTail log;
        ASSERT_TRUE(board_.sendRaw(input.bytes));
        sync();
        if (input.logged[0] != '\0') {
            EXPECT_TRUE(log.waitFor(input.logged)) << log.text();
        }
    }
    ASSERT_TRUE(board_.sendWakeup(123, 4));
    expectOnlyWakeupAt(123.0);
}

// A noisy line repeats the same fault by the hundred: at most ten lines of a kind reach the log in
// ten seconds, the wake-ups still come through, and the board's own text is quoted cut.
TEST_F(OmbrixLink, RepeatedBadFramesAreHeldBackAfterTen) {
    LogTail log;
    Bytes wrong_checksum = BoardEmulator::wakeupFrame(6, 6, board_.nextSequence());
    wrong_checksum.back() = static_cast<uint8_t>(wrong_checksum.back() + 1);
    Bytes flood;
    for (int i = 0; i < 200; ++i) {
        flood.insert(flood.end(), wrong_checksum.begin(), wrong_checksum.end());
    }
    ASSERT_TRUE(board_.sendRaw(flood));
    sync();
    const std::string written = log.text();
    size_t lines = 0;
    for (size_t at = written.find("checksum failed! ignore"); at != std::string::npos;
         at = written.find("checksum failed! ignore", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 10u) << written;
    ASSERT_TRUE(board_.sendWakeup(77, 1));
    expectOnlyWakeupAt(77.0);
}

TEST_F(OmbrixLink, HangupEndsTheLoopAndLaterSendsFail) {
    LogTail log;
    board_.hangup();
    ASSERT_TRUE(waitUntil([&] { return link_->finished(); }, 10s));
    const std::string written = log.text();
    const size_t closed = written.find("Serial port closed (EOF)");
    ASSERT_NE(closed, std::string::npos) << written;
    EXPECT_NE(written.find("Exiting UART event loop", closed), std::string::npos);

    LogTail later;
    EXPECT_FALSE(ombrix::send_ombrix_str("late"));
    EXPECT_TRUE(later.contains("Serial port not opend"));
}

// The loop waits on the port and on the stop request, so a stop ends it at once: while the line
// is silent and during the one-second pause after a wake-up alike. The bound is generous for a
// loaded machine under a sanitizer and still below the second a timed wait would take.
constexpr auto PROMPT_STOP = 600ms;

TEST_F(OmbrixLink, StopRequestEndsASilentLoopAtOnceAndClosesThePort) {
    sync();  // the loop is waiting for input
    const auto requested = std::chrono::steady_clock::now();
    ombrix::stop_ombrix();
    ASSERT_TRUE(waitUntil([&] { return link_->finished(); }, 10s, 1ms));
    EXPECT_LT(std::chrono::steady_clock::now() - requested, PROMPT_STOP);
    EXPECT_TRUE(waitUntil([&] { return board_.hostClosed(); }, 10s));
    EXPECT_FALSE(ombrix::send_ombrix_str("after stop"));
}

TEST_F(OmbrixLink, StopRequestCutsThePauseAfterAWakeupShort) {
    ASSERT_TRUE(board_.sendWakeup(10, 1));
    ASSERT_TRUE(recorder_.waitForCount(1, 10s));  // the loop now pauses for a second
    const auto requested = std::chrono::steady_clock::now();
    ombrix::stop_ombrix();
    ASSERT_TRUE(waitUntil([&] { return link_->finished(); }, 10s, 1ms));
    EXPECT_LT(std::chrono::steady_clock::now() - requested, PROMPT_STOP);
}

TEST(OmbrixOpen, MissingDeviceEndsTheCallPromptly) {
    LogTail log;
    WakeupRecorder recorder;
    LinkThread link("/nonexistent/ttyACM9", recorder.callback());
    ASSERT_TRUE(waitUntil([&] { return link.finished(); }, 10s));
    EXPECT_TRUE(log.contains("Can't Open Serial Port, error_code = -1"));
    EXPECT_TRUE(log.contains("open port /nonexistent/ttyACM9 failed"));
}

}  // namespace
