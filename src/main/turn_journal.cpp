/*
 * Builds the journal fields of a finished turn and hands them to journald in one call. turnJournal
 * picks the sink once, by the environment at the time it is called; from then on each record goes
 * through send, which gets its text from turnJournalFields.
 */
#include "main/turn_journal.h"

#include <systemd/sd-journal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace parlen::main {

namespace {

void send(const service::TurnRecord& record) {
    std::vector<std::string> fields = turnJournalFields(record);
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (std::string& field : fields) {
        // The iovec only points into the string, so fields must stay alive and unchanged until
        // sd_journal_sendv returns.
        vectors.push_back(iovec{field.data(), field.size()});
    }
    // A journal that cannot take the record loses it; the dialog goes on.
    sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace

std::vector<std::string> turnJournalFields(const service::TurnRecord& record) {
    const std::string end = service::FleetMetrics::answerEndName(record.end);
    std::vector<std::string> fields = {"MESSAGE=Turn ended: " + end, "PARLEN_TURN_END=" + end};
    // A latency without a value adds no field, which keeps a stage that was not reached apart from
    // one that took 0 ms.
    auto add = [&fields](const char* name, const std::optional<int64_t>& value) {
        if (value) {
            fields.push_back(std::string(name) + "=" + std::to_string(*value));
        }
    };
    add("PARLEN_TURN_WAKE_TO_UPLINK_MS", record.wake_to_uplink_ms);
    add("PARLEN_TURN_ASR_TO_AUDIO_MS", record.final_asr_to_audio_ms);
    add("PARLEN_TURN_AUDIO_TO_SPEAKING_MS", record.audio_to_speaking_ms);
    add("PARLEN_TURN_LAST_SAMPLE_TO_FINISH_MS", record.last_sample_to_finish_ms);
    return fields;
}

service::TurnMetrics::RecordSink turnJournal() {
    if (std::getenv("INVOCATION_ID") == nullptr) {
        return {};
    }
    return send;
}

}  // namespace parlen::main
