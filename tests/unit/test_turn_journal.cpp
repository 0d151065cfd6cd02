// The fields of a finished turn's journal record: tools select on their names and values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/turn_journal.h"

namespace parlen::test {
namespace {

using Fields = std::vector<std::string>;

// Whole vectors are compared, so the order and number of fields count as much as their text:
// message first, then the end, then the latencies in the order of the turn's steps.
TEST(TurnJournal, FieldsNameTheEndAndOnlyTheLatenciesTheTurnPassed) {
    struct Case {
        std::string name;
        service::TurnRecord record;
        Fields fields;
    };
    service::TurnRecord whole;
    whole.end = service::AnswerEnd::PLAYED;
    whole.wake_to_uplink_ms = 12;
    whole.final_asr_to_audio_ms = 850;
    whole.audio_to_speaking_ms = 0;
    whole.last_sample_to_finish_ms = 41;
    service::TurnRecord cut;
    cut.end = service::AnswerEnd::INTERRUPTED;
    // The two earlier latencies stay unset, so the expected list goes straight from the end to the
    // 3 ms field, with no placeholder between them.
    cut.audio_to_speaking_ms = 3;
    service::TurnRecord lost;
    // With no latency assigned, just the message and the end remain, which shows that a fresh
    // record starts with its latencies absent and not at zero.
    lost.end = service::AnswerEnd::LINK_LOST;
    const std::vector<Case> cases = {
        {"a whole turn", whole,
         {"MESSAGE=Turn ended: played", "PARLEN_TURN_END=played", "PARLEN_TURN_WAKE_TO_UPLINK_MS=12",
          "PARLEN_TURN_ASR_TO_AUDIO_MS=850", "PARLEN_TURN_AUDIO_TO_SPEAKING_MS=0",
          "PARLEN_TURN_LAST_SAMPLE_TO_FINISH_MS=41"}},
        {"cut short: a zero is a measurement, an absent step is no field", cut,
         {"MESSAGE=Turn ended: interrupted", "PARLEN_TURN_END=interrupted", "PARLEN_TURN_AUDIO_TO_SPEAKING_MS=3"}},
        {"nothing measured", lost, {"MESSAGE=Turn ended: link_lost", "PARLEN_TURN_END=link_lost"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main::turnJournalFields(c.record), c.fields) << c.name;
    }
}

}  // namespace
}  // namespace parlen::test
