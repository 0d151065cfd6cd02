#pragma once

// The dialog's events as JSON lines in a file, for tools that follow the dialog (the simulation's
// soak and demo, a developer's `tail -f`): one line per state change and one per answer's end,
//   {"event":"state","steady_us":..,"wall_ms":..,"from":"IDLE","to":"AWAKENED","reason":"wakeup"}
//   {"event":"answer","steady_us":..,"wall_ms":..,"end":"link_lost","dialog_end":"played",
//    "reason":"tts_stream_complete","audio":true,"wake_to_uplink_ms":12,...}
// steady_us is the monotonic clock (CLOCK_MONOTONIC, as std::chrono::steady_clock) when the line
// was written, microseconds; wall_ms the wall clock, milliseconds since the epoch. An answer's
// "end" is the one its metric counts (played, interrupted, timed_out, link_lost), "dialog_end" how
// the dialog itself ended it whatever the link did (played, interrupted, timed_out), "reason" the
// state change that ended it, "audio" whether any of its audio arrived; a latency field (as named
// in the turn journal, in milliseconds) is there only when the turn passed both of its steps.
//
// The file is opened once, for appending; each line is one write(2) of its own, with no buffer
// in the process, so a reader never waits for a flush and a line is never split across writes.
// The write goes to the page cache (a few microseconds); a write that fails loses that line, with
// one warning for the first.
//
// Thread: the sinks run on the dialog's executor only; the file closes when the last sink goes.

#include <string>

#include "service/dialog_modules.h"
#include "service/turn_metrics.h"

namespace parlen::service {

// The lines, without their newline (also for the tests).
std::string stateEventLine(const StateRecord& record, int64_t steady_us, uint64_t wall_ms);
std::string answerEventLine(const TurnRecord& record, int64_t steady_us, uint64_t wall_ms);

// Writes the dialog's events to the file at `path` besides the sinks `modules` has already. An
// empty path changes nothing. False, with an error line in the log, when the file cannot be
// opened; the sinks stay as they were.
bool addEventFile(DialogModules& modules, const std::string& path);

}  // namespace parlen::service
