// How soon the robot's light follows the dialog, with the motion controller against the stand-in
// robot SDK, over several rounds, each with a controller and a journal of its own:
//   a light style set while a 1.5 s turn (the wake-up turn) is in hand -> RPS::setLightStyle
//   in the journal;
//   the same while a 2 s walk is in hand and a gesture waits behind it;
//   a burst of 100 styles set back to back during a walk -> how many the SDK was given, and
//   whether the last one it was given is the latest.
// Tests hold the light only to orderings and loose bounds; the figures are here.
//
// usage: bench_light [rounds]

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_bench_support.h"
#include "common/event_bus.h"
#include "robot/motion_controller.h"
#include "robot_journal.h"
#include "simulated_robot_settings.h"
#include "support/process.h"

using parlen::common::MotionCommand;
using parlen::robot::MotionController;
using parlen::robot::MotionSettings;
using parlen::sim::RobotJournal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* DURING_TURN = "light set during a turn -> SDK call";
constexpr const char* DURING_WALK = "light set during a walk, gesture queued -> SDK call";
constexpr const char* BURST_LAST = "last of a burst of 100 -> SDK call";
constexpr const char* BURST_CALLS = "SDK calls for a burst of 100 (count)";
constexpr int BURST = 100;

double monoMs(Clock::time_point at) { return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count(); }

// The journal's time (steady clock, ms) of the first light style `style` set after `after_ms`,
// waiting for it up to five seconds past the end of any motion in hand.
std::optional<double> lightAfter(const RobotJournal& journal, int style, double after_ms) {
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        for (const auto& entry : journal.calls("RPS::setLightStyle")) {
            const double at = entry.value("mono_ms", 0.0);
            if (at >= after_ms && entry["args"].value("style", -1) == style) return at;
        }
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// Sets the style; how long after that the SDK was given it, from the journal.
std::optional<double> timeLight(MotionController& controller, const RobotJournal& journal, int style) {
    const double set_at = monoMs(Clock::now());
    controller.setEmoji(style);
    const auto at = lightAfter(journal, style, set_at);
    return at ? std::optional<double>(*at - set_at) : std::nullopt;
}

bool waitForMoves(const RobotJournal& journal, size_t count) {
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        if (journal.count("Sport::move") >= count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const parlen::test::TempDir work("parlen_bench_light");
    parlen::sim::SimulatedRobotSettings settings(work.path());
    parlen::common::EventBus bus;
    bus.start();
    MotionSettings motion_settings;
    motion_settings.action_pause = 500ms;
    std::map<std::string, std::vector<double>> figures;
    int failures = 0;
    int stale_last = 0;

    for (int round = 0; round < rounds; ++round) {
        auto failed = [&](const std::string& why) {
            std::cout << "round " << round << ": FAILED, " << why << "\n";
            ++failures;
        };
        const RobotJournal journal = settings.useJournal("round_" + std::to_string(round) + ".jsonl");
        MotionController controller(bus, motion_settings);
        if (!controller.initialize("127.0.0.1", "127.0.0.1")) {
            failed("the controller did not initialise");
            continue;
        }

        controller.executeMotion(MotionCommand{0.0f, 0.0f, 45.0f, 1500});
        const auto during_turn = waitForMoves(journal, 2) ? timeLight(controller, journal, 7) : std::nullopt;
        if (!during_turn) {
            failed("no turn, or no light during it");
            continue;
        }
        figures[DURING_TURN].push_back(*during_turn);

        const size_t moves_before = journal.count("Sport::move");
        controller.executeMotion(MotionCommand{1.0f, 0.0f, 0.0f, 2000});
        controller.executeAction("wave");
        const auto during_walk =
            waitForMoves(journal, moves_before + 3) ? timeLight(controller, journal, 5) : std::nullopt;
        if (!during_walk) {
            failed("no walk, or no light during it");
            continue;
        }
        figures[DURING_WALK].push_back(*during_walk);

        controller.emergencyStop();
        const size_t styles_before = journal.count("RPS::setLightStyle");
        const size_t moves_then = journal.count("Sport::move");
        controller.executeMotion(MotionCommand{1.0f, 0.0f, 0.0f, 2000});
        if (!waitForMoves(journal, moves_then + 2)) {
            failed("the robot did not walk for the burst");
            continue;
        }
        for (int style = 1; style < BURST; ++style) controller.setEmoji(style);
        const double burst_set = monoMs(Clock::now());
        controller.setEmoji(BURST);
        const auto last = lightAfter(journal, BURST, burst_set);
        if (!last) {
            failed("the burst's last style never showed");
            continue;
        }
        figures[BURST_LAST].push_back(*last - burst_set);
        controller.shutdown();
        const auto styles = journal.calls("RPS::setLightStyle");
        figures[BURST_CALLS].push_back(static_cast<double>(styles.size() - styles_before));
        if (styles.back()["args"].value("style", -1) != BURST) ++stale_last;
    }
    bus.stop();

    std::cout << "\nLight figures over " << rounds << " rounds (" << failures << " failed rounds)\n";
    for (const char* name : {DURING_TURN, DURING_WALK, BURST_LAST}) {
        parlen::bench::printMedianP95Max(name, figures[name], 54);
    }
    parlen::bench::printMedianP95Max(BURST_CALLS, figures[BURST_CALLS], 54, "   ");
    std::cout << "rounds whose last light was not the burst's latest: " << stale_last << "\n";
    return failures == 0 ? 0 : 1;
}
