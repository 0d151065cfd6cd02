#pragma once

// One structured record per finished turn in the systemd journal, for tools:
//   journalctl -u parlen PARLEN_TURN_END=interrupted
// Its fields: PARLEN_TURN_END (played, interrupted, timed_out, link_lost) and, for the latencies
// the turn passed, PARLEN_TURN_WAKE_TO_UPLINK_MS, PARLEN_TURN_ASR_TO_AUDIO_MS,
// PARLEN_TURN_AUDIO_TO_SPEAKING_MS, PARLEN_TURN_LAST_SAMPLE_TO_FINISH_MS. It goes to the journal
// only, never to the console or the log file.

#include <string>
#include <vector>

#include "service/turn_metrics.h"

namespace parlen::main {

// The sink for the dialog's turn records: sends each to the journal when systemd started the
// service (INVOCATION_ID is set), else does nothing. Runs on the dialog's executor; sending is one
// datagram to journald, which does not wait for it to be read.
service::TurnMetrics::RecordSink turnJournal();

// The record's journal fields, "NAME=value" each, MESSAGE first.
std::vector<std::string> turnJournalFields(const service::TurnRecord& record);

}  // namespace parlen::main
