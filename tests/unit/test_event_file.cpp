// The dialog's events file: the lines tools parse (every field they read, JSON whatever a reason
// holds), and the file itself: appended to, written at once through the sinks that were there
// before, and a path that cannot be opened changing nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/event_file.h"
#include "support/process.h"

namespace parlen::test {
namespace {

using common::DialogState;
using service::AnswerEnd;
using nlohmann::json;

// Compares parsed JSON and not text, so key order and spacing are free to change while a missing,
// extra or renamed field fails. The two trailing arguments of each line function are the monotonic
// microseconds and the wall-clock milliseconds.
TEST(EventFile, LinesCarryEveryFieldAsJson) {
    const auto state = json::parse(service::stateEventLine({DialogState::PLAYING_TTS, DialogState::INTERRUPTED,
                                                            "wakeup_interrupt"},
                                                           123456789, 1767225600123));
    EXPECT_EQ(state, json::parse(R"({"event":"state","steady_us":123456789,"wall_ms":1767225600123,
                                     "from":"PLAYING_TTS","to":"INTERRUPTED","reason":"wakeup_interrupt"})"));

    struct Case {
        std::string name;
        service::TurnRecord record;
        json expected;
    };
    service::TurnRecord whole;
    // The two ends differ on purpose, so a line that wrote one of them under both keys would fail.
    whole.end = AnswerEnd::LINK_LOST;
    whole.dialog_end = AnswerEnd::PLAYED;
    whole.reason = "tts_stream_complete";
    whole.audio = true;
    whole.wake_to_uplink_ms = 12;
    whole.final_asr_to_audio_ms = 850;
    // Zero is a real measurement and must be written, unlike a latency that was never set.
    whole.audio_to_speaking_ms = 0;
    whole.last_sample_to_finish_ms = 41;
    // The four latencies stay unset here, and the expected object has no keys for them: an
    // unmeasured value is left out, not written as 0 or null.
    service::TurnRecord bare;
    bare.end = AnswerEnd::TIMED_OUT;
    bare.dialog_end = AnswerEnd::TIMED_OUT;
    // Holds a quote, a backslash and a newline, each of which would break the JSON or the line if
    // written raw.
    bare.reason = "odd \"reason\"\\\n";
    const std::vector<Case> cases = {
        {"every latency measured, a zero kept", whole,
         json::parse(R"({"event":"answer","steady_us":5,"wall_ms":7,"end":"link_lost","dialog_end":"played",
                         "reason":"tts_stream_complete","audio":true,"wake_to_uplink_ms":12,"asr_to_audio_ms":850,
                         "audio_to_speaking_ms":0,"last_sample_to_finish_ms":41})")},
        {"nothing measured; a reason that needs escaping", bare,
         json::parse(R"({"event":"answer","steady_us":5,"wall_ms":7,"end":"timed_out","dialog_end":"timed_out",
                         "reason":"odd \"reason\"\\\n","audio":false})")},
    };
    for (const auto& c : cases) {
        const std::string line = service::answerEventLine(c.record, 5, 7);
        // Checked on the raw text, since readers take one record per line. The newline in the
        // second case's reason must appear as an escape sequence.
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name << ": one line";
        // With exceptions turned off, malformed text parses to a discarded value that differs from
        // the expected object, so the failure still prints the case name and the line.
        EXPECT_EQ(json::parse(line, nullptr, false), c.expected) << c.name << ": " << line;
    }
}

TEST(EventFile, AppendsEachRecordAtOnceBesidesTheSinksBefore) {
    const TempDir temp("parlen_events");
    const auto& dir = temp.path();
    const auto path = dir / "events.jsonl";
    // The temporary stream closes at the end of this statement, so the earlier line is on disk
    // before the events file is opened.
    std::ofstream(path) << "{\"event\":\"earlier run\"}\n";

    service::DialogModules modules;
    std::vector<std::string> before;
    // These sinks are set before addEventFile, which must keep calling them besides writing the
    // file. The before vector shows that each one still receives its record.
    modules.turn_record_sink = [&](const service::TurnRecord& record) { before.push_back("turn " + record.reason); };
    modules.state_record_sink = [&](const service::StateRecord& record) { before.push_back("state " + record.reason); };
    ASSERT_TRUE(service::addEventFile(modules, path.string()));

    const auto steady_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Taken before the first record, as the second reading is taken after the last, so the stamps
    // must satisfy from <= state <= answer <= to.
    const int64_t from = steady_us();
    modules.state_record_sink({DialogState::IDLE, DialogState::AWAKENED, "wakeup"});
    // Readable before anything else happens: no buffer to flush.
    auto lines = readLines(path);
    // The seeded line plus the state record. Reading the file while the sinks are still alive
    // proves that the write did not wait for a close.
    ASSERT_EQ(lines.size(), 2u);
    service::TurnRecord record;
    record.reason = "farewell";
    modules.turn_record_sink(record);
    const int64_t to = steady_us();

    EXPECT_EQ(before, (std::vector<std::string>{"state wakeup", "turn farewell"}));
    lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"event\":\"earlier run\"}") << "appended, not truncated";
    const auto state = json::parse(lines[1]);
    EXPECT_EQ(state.value("to", ""), "AWAKENED");
    const auto answer = json::parse(lines[2]);
    EXPECT_EQ(answer.value("reason", ""), "farewell");
    // On the monotonic clock that other processes read as steady_clock.
    EXPECT_GE(state.value("steady_us", int64_t{0}), from);
    // A missing stamp reads as 0 and cannot pass: the state's would fall below from, and the
    // answer's would fall below the state's.
    EXPECT_LE(state.value("steady_us", int64_t{0}), answer.value("steady_us", int64_t{0}));
    EXPECT_LE(answer.value("steady_us", int64_t{0}), to);

    // A path that cannot be opened: refused, and the sinks stay as they were.
    service::DialogModules other;
    int turns = 0;
    other.turn_record_sink = [&](const service::TurnRecord&) { ++turns; };
    // The parent directory does not exist, so the open fails. The state sink, never set, must stay
    // empty, and the turn sink must still be the one counting turns.
    EXPECT_FALSE(service::addEventFile(other, (dir / "no-such-dir" / "events.jsonl").string()));
    EXPECT_FALSE(other.state_record_sink);
    ASSERT_TRUE(other.turn_record_sink);
    // Calls the sink to show it still works after the refusal, not merely that it is set.
    other.turn_record_sink(record);
    EXPECT_EQ(turns, 1);
    EXPECT_TRUE(service::addEventFile(other, "")) << "off";
}

}  // namespace
}  // namespace parlen::test
