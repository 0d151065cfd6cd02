// SIGTERM while the robot moves: the real parlen process stops the stand-in robot with its
// emergency stop and exits at once, without letting a walk or a navigation run its course. And a
// "stop" from the backend stops it in every dialog state, whatever else is queued.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialog_events.h"
#include "simulated_robot_settings.h"
#include "simulation.h"
#include "support/wait.h"

using namespace parlen::sim;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

double steadyNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isWalking(const json& entry) {
    if (entry.value("op", "") != "Sport::move") {
        return false;
    }
    const auto& args = entry["args"];
    return args.value("x", 0.0) != 0.0 || args.value("y", 0.0) != 0.0 || args.value("yaw", 0.0) != 0.0;
}

class RobotStop : public ::testing::Test {
protected:
    TempDir dir{"parlen_robot_stop"};
    // Inherited by parlen; the simulation names the journal itself.
    SimulatedRobotSettings robot{dir.path()};
    std::unique_ptr<Simulation> sim;
    std::unique_ptr<DialogEventLog> events;  // the dialog's state changes

    // By default no silence time-out during the test's own waits.
    void startSimulation(int silence_timeout_sec = 60) {
        SimulationOptions options;
        options.work_dir = dir.path();
        options.parlen_executable = std::getenv("PARLEN_EXECUTABLE");
        options.silence_timeout_sec = silence_timeout_sec;
        sim = std::make_unique<Simulation>(std::move(options));
        std::string why;
        ASSERT_TRUE(sim->start(why)) << why;
        events = std::make_unique<DialogEventLog>(sim->eventsPath());
        ASSERT_TRUE(sim->board().sendWakeup(90, 0));
        ASSERT_TRUE(events->waitForState("", "LISTENING", "", 20s, 0).has_value());
    }

    // Waits until the robot walks with the given forward speed.
    void waitForWalking(double x) {
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto moves = sim->journal().calls("Sport::move");
                return !moves.empty() && moves.back()["args"].value("x", 0.0) == x;
            },
            20s));
    }

    // Sends a control text holding a stop in the given dialog state and checks that it stopped the
    // robot at once and that nothing walked afterwards (read after the service has ended). Outside
    // LISTENING and EXECUTING_CONTROL the text's other commands are not run, and a line says so.
    void stopFromTheBackendIn(const std::string& state) {
        const bool refused_state = state != "EXECUTING_CONTROL";
        const double sent_ms = steadyNowMs();
        ASSERT_TRUE(sim->backend().sendText(refused_state ? R"({"type":"control","value":"stop;forward,5"})"
                                                          : R"({"type":"control","value":"stop"})"));
        if (refused_state) {
            expectLine("[Control] Stop in state " + state, 10s);
        }
        ASSERT_TRUE(waitUntil([&] { return sim->journal().count("Sport::emergencyStop") > 0; }, 10s));
        const double stopped_ms = sim->journal().calls("Sport::emergencyStop").front().value("mono_ms", 0.0);
        // The stop takes milliseconds; the bound only catches a stop that waited for the queue.
        EXPECT_LT(stopped_ms - sent_ms, 1000.0);
        std::cout << "[ figure ] stop in " << state << ": emergency stop " << (stopped_ms - sent_ms)
                  << " ms after the backend sent it" << std::endl;

        ASSERT_EQ(sim->stop(SIGTERM, 10s), 15);
        const auto entries = sim->journal().entries();
        bool stopped = false;
        for (const auto& entry : entries) {
            stopped = stopped || entry.value("op", "") == "Sport::emergencyStop";
            if (stopped) {
                EXPECT_FALSE(isWalking(entry)) << entry.dump();
            }
        }
        // Less than one of the ten-second walks (5 m).
        EXPECT_LT(sim->journal().calls("SDK::~SDK").back()["pose"].value("x", 99.0), 4.5);
    }

    // A change of the dialog's state to `to` (from `from`, when given), since the start.
    void expectState(const std::string& from, const std::string& to, std::chrono::milliseconds timeout) {
        EXPECT_TRUE(events->waitForState(from, to, "", timeout, 0).has_value()) << "no change to " << to;
    }

    size_t expectLine(const std::string& text, std::chrono::milliseconds timeout) {
        const auto found = sim->output().waitFor(text, timeout);
        EXPECT_TRUE(found.has_value()) << "no line with: " << text;
        return found.value_or(sim->output().size());
    }

    // Sends SIGTERM and checks what a stop must leave behind: exit status 15 well before a walk or a
    // navigation could have run its course, the emergency stop in the journal and no walking after
    // it, and the robot stopped inside the stop sequence, before shutdown is reported complete.
    void terminateAndExpectTheRobotStopped() {
        const auto signalled = std::chrono::steady_clock::now();
        const int status = sim->stop(SIGTERM, 10s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        std::printf("SIGTERM to exit: %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
        EXPECT_EQ(status, 15);
        EXPECT_LT(took, parlen::test::EXIT_ON_SIGNAL_BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        const auto entries = sim->journal().entries();
        size_t stopped_at = entries.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].value("op", "") == "Sport::emergencyStop") {
                stopped_at = i;
                break;
            }
        }
        ASSERT_LT(stopped_at, entries.size()) << "the journal shows no emergency stop";
        EXPECT_EQ(entries[stopped_at]["result"], true);
        for (size_t i = stopped_at; i < entries.size(); ++i) {
            EXPECT_FALSE(isWalking(entries[i])) << entries[i].dump();
        }
        EXPECT_EQ(entries.back().value("op", ""), "SDK::~SDK");

        // Written before the exit; only the watcher's reading of the file is waited for.
        const size_t robot_stopped = expectLine("[Robot] Motion controller stopped", 10s);
        const size_t complete = expectLine("Parlen shutdown complete", 10s);
        EXPECT_LT(robot_stopped, complete) << "the robot was stopped only after the stop sequence";
    }
};

}  // namespace

TEST_F(RobotStop, SigtermDuringATenSecondWalk) {
    startSimulation();
    sim->backend().sendText(R"({"type":"control","value":"forward,10;turn_left,90"})");
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto moves = sim->journal().calls("Sport::move");
            return moves.size() >= 3 && moves.back()["args"].value("x", 0.0) == 1.0;
        },
        20s));

    terminateAndExpectTheRobotStopped();
    // The queued turn never started, and the walk did not run its ten seconds (5 m at half speed).
    for (const auto& move : sim->journal().calls("Sport::move")) {
        EXPECT_LE(move["args"].value("yaw", 0.0), 0.0) << move.dump();
    }
    EXPECT_LT(sim->journal().calls("SDK::~SDK").back()["pose"].value("x", 99.0), 4.0);
}

TEST_F(RobotStop, SigtermDuringALongNavigation) {
    robot.navigationTime(60s);
    startSimulation();
    sim->backend().sendText(R"({"type":"control","value":"navigate:kitchen"})");
    // Written just before the blocking SDK call.
    expectLine("[Robot] Starting navigation to: kitchen", 20s);

    terminateAndExpectTheRobotStopped();
    const auto navigations = sim->journal().calls("VURO::navigateToLocation");
    ASSERT_EQ(navigations.size(), 1u);
    EXPECT_EQ(navigations[0]["aborted"], true);
    // A third of the navigation's time: it was aborted, not waited out.
    EXPECT_LT(navigations[0].value("elapsed_ms", 60000.0), 20000.0);
}

// The dialog has ended by silence while walks still wait: the stop is not a command of a dialog.
TEST_F(RobotStop, StopFromTheBackendWhileIdle) {
    startSimulation(3);
    sim->backend().sendText(R"({"type":"control","value":"forward,10;forward,10;forward,10"})");
    waitForWalking(1.0);
    expectState("", "IDLE", 20s);
    stopFromTheBackendIn("IDLE");
}

TEST_F(RobotStop, StopFromTheBackendWhileAnAnswerPlays) {
    startSimulation();
    sim->backend().sendText(R"({"type":"control","value":"forward,10;forward,10"})");
    waitForWalking(1.0);
    expectState("EXECUTING_CONTROL", "LISTENING", 10s);
    sim->backend().sendText(R"({"type":"tts","state":"start","text":"walking"})");
    expectState("", "PLAYING_TTS", 10s);
    stopFromTheBackendIn("PLAYING_TTS");
}

// Two control texts back to back: the second arrives in the 100 ms of EXECUTING_CONTROL, where a
// control text runs as in LISTENING.
TEST_F(RobotStop, StopFromTheBackendWhileCommandsAreHandedOver) {
    startSimulation();
    sim->backend().sendText(R"({"type":"control","value":"forward,10;forward,10"})");
    stopFromTheBackendIn("EXECUTING_CONTROL");
}

// Ten thousand motions in one text: the queue takes what its bounds allow, one warning says how
// many were refused, and a stop drops no more than were queued.
TEST_F(RobotStop, AControlTextOverTheQueueBoundsIsCut) {
    startSimulation();
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        text += "forward,10;";
    }
    sim->backend().sendText(json{{"type", "control"}, {"value", text}}.dump());
    // 120 s of waiting motion at 10 s each: 12 wait, one more may already be in hand.
    const size_t warned = expectLine(" of 10000 commands refused", 20s);
    const std::string line = sim->output().line(warned).text;
    EXPECT_TRUE(line.find("[Control] 9988 of") != std::string::npos ||
                line.find("[Control] 9987 of") != std::string::npos)
        << line;
    waitForWalking(1.0);
    ASSERT_TRUE(sim->backend().sendText(R"({"type":"control","value":"stop"})"));
    ASSERT_TRUE(waitUntil([&] { return sim->journal().count("Sport::emergencyStop") > 0; }, 10s));
    ASSERT_EQ(sim->stop(SIGTERM, 10s), 15);
    const std::string log = parlen::test::readText(sim->logPath());
    size_t dropped = 0;
    for (size_t at = log.find("[Robot] Dropped queued command"); at != std::string::npos;
         at = log.find("[Robot] Dropped queued command", at + 1)) {
        ++dropped;
    }
    EXPECT_GE(dropped, 11u);
    EXPECT_LE(dropped, 12u);
}
