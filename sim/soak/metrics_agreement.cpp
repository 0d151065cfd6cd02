#include "metrics_agreement.h"

#include <sstream>

namespace parlen::sim {

namespace {

constexpr const char* STATES[] = {"IDLE",        "AWAKENED",          "LISTENING",  "WAITING_TTS",
                                  "PLAYING_TTS", "EXECUTING_CONTROL", "INTERRUPTED"};

std::string range(double low, double high) {
    std::ostringstream text;
    text << low;
    if (high != low) text << " to " << high;
    return text.str();
}

}  // namespace

std::vector<std::string> metricsDisagreements(const SoakAccount& own, const MetricValue& metric) {
    std::vector<std::string> wrong;
    const auto within = [&](const std::string& what, double value, double low, double high) {
        if (value < low || value > high) {
            std::ostringstream text;
            text << what << ": the metrics file says " << value << ", the soak saw " << range(low, high);
            wrong.push_back(text.str());
        }
    };

    double wakeups = 0;
    for (const char* state : STATES) {
        wakeups += metric(std::string("parlen_wakeups_total{from_state=\"") + state + "\"}");
    }
    within("wake-ups", wakeups, own.wakeups, own.wakeups);
    // At most one per wake-up. The soak's own count is no lower bound: parlen times a wake-up to
    // the first packet of its own that the link took, and not at all once the dialog has moved on,
    // while the soak counts any uplink audio that reached the backend after its send (one run of
    // seed 1 saw 48 so and 46 timed by parlen; the two are not yet told apart).
    within("wake-ups with their first uplink packet timed", metric("parlen_wakeup_to_uplink_seconds_count"), 0,
           own.wakeups);

    using Outcome = AnswerLedger::Outcome;
    const AnswerLedger& answers = *own.answers;
    double counted = 0;
    const std::pair<Outcome, const char*> ends[] = {
        {Outcome::COMPLETED, "played"}, {Outcome::INTERRUPTED, "interrupted"}, {Outcome::TIMED_OUT, "timed_out"}};
    for (const auto& [outcome, end] : ends) {
        const double value = metric(std::string("parlen_answers_total{end=\"") + end + "\"}");
        counted += value;
        within(std::string("answers ") + end, value, answers.judgedAs(outcome, true), answers.judgedAs(outcome, false));
    }
    const double link_lost = metric("parlen_answers_total{end=\"link_lost\"}");
    within("answers link_lost", link_lost, 0, answers.judgedWithLinkFault());
    within("answers", counted + link_lost, 0, answers.judged());

    if (own.connections > 0) {
        within("backend reconnections", metric("parlen_backend_reconnections_total"), own.connections - 1,
               own.connections - 1);
    }
    within("board link losses", metric("parlen_board_link_losses_total"), own.board_hangups, own.board_hangups);
    return wrong;
}

}  // namespace parlen::sim
