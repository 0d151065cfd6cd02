#pragma once

// The soak's own account of a run held against parlen's metrics file of the same run: the counts
// a fleet would read must be the ones the soak saw happen. Where the two cannot be exact, the
// soak's account gives the range: an answer whose backend link failed while it was open may have
// reached parlen or not, and parlen counts it as link_lost rather than by its end; a wake-up taken
// while the backend was away has its first uplink packet timed by parlen (handed to the link) but
// not by the soak (it never reached the backend).

#include <functional>
#include <string>
#include <vector>

#include "answer_ledger.h"

namespace parlen::sim {

struct SoakAccount {
    int wakeups = 0;           // sent and taken (AWAKENED seen)
    int uplinks_timed = 0;     // wake-ups whose first uplink audio the backend received
    int connections = 0;       // backend connections opened, the first included
    int board_hangups = 0;     // the board hung up and came back
    const AnswerLedger* answers = nullptr;  // every answer judged
};

// A sample's value in the metrics file, 0 when it is absent.
using MetricValue = std::function<double(const std::string& series)>;

// One line per disagreement; empty when the file agrees with the account.
std::vector<std::string> metricsDisagreements(const SoakAccount& own, const MetricValue& metric);

}  // namespace parlen::sim
