// The motion controller against the stand-in robot SDK: what it makes the robot do is read back
// from the SDK's journal, its events from the real event bus.

#include "robot/motion_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/event_bus.h"
#include "common/logger.h"
#include "robot/command_parser.h"
#include "robot_journal.h"
#include "simulated_robot_settings.h"
#include "support/process.h"
#include "support/wait.h"

using parlen::common::Event;
using parlen::common::EventBus;
using parlen::common::EventType;
using parlen::common::Logger;
using parlen::common::LogLevel;
using parlen::common::MotionCommand;
using parlen::common::RobotState;
using parlen::robot::CommandParser;
using parlen::robot::MotionController;
using parlen::robot::MotionSettings;
using parlen::sim::RobotJournal;
using parlen::sim::SimulatedRobotSettings;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Same clock and unit as the journal's mono_ms, so the two can be subtracted directly.
double steadyNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The comparison is exact: a stop is journalled as a move with all three speeds at zero, not
// merely small ones.
bool isStop(const json& move) {
    return move["args"]["x"] == 0.0 && move["args"]["y"] == 0.0 && move["args"]["yaw"] == 0.0;
}

// Index of the first journal entry that `pick` picks, or entries.size().
size_t firstWhere(const std::vector<json>& entries, const std::function<bool(const json&)>& pick) {
    return static_cast<size_t>(std::find_if(entries.begin(), entries.end(), pick) - entries.begin());
}

// Index of the first journal entry of the operation, or entries.size().
size_t indexOf(const std::vector<json>& entries, const std::string& operation) {
    return firstWhere(entries, [&](const json& entry) { return entry["op"] == operation; });
}

// Index of the last journal entry of the operation, or entries.size().
size_t lastIndexOf(const std::vector<json>& entries, const std::string& operation) {
    const auto last = std::find_if(entries.rbegin(), entries.rend(), [&](const json& entry) { return entry["op"] == operation; });
    return last == entries.rend() ? entries.size() : static_cast<size_t>(entries.rend() - last - 1);
}

bool isStopMove(const json& entry) {
    return entry["op"] == "Sport::move" && isStop(entry);
}

// The operation is checked first because entries of other operations need not have x, y and yaw,
// and reading an absent key of a const json object is undefined.
bool isWalking(const json& move) {
    return move["op"] == "Sport::move" && !isStop(move);
}

// The process log, at debug level, in one file for the whole test program.
const std::filesystem::path& logPath() {
    // Declared before the path, so the directory exists when the lambda below runs and is removed
    // only after the path is gone.
    static const TempDir directory("parlen_motion_log");
    static const std::filesystem::path path = [] {
        const auto file = directory.path() / "parlen.log";
        // Runs on the first call only. The logger initializes once per process, so the tests have
        // to share this file.
        Logger::getInstance().initialize(false, true, file.string(), LogLevel::DEBUG, 16, 1);
        return file;
    }();
    return path;
}

// What the log says from its construction on.
class LogWatch {
public:
    // Remembers how long the log is now. Lines that earlier tests or rounds left in the shared
    // file then cannot satisfy a search.
    LogWatch() : from_(all().size()) {}
    std::string text() const { return all().substr(from_); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Reads the file again on each poll, so it also sees lines that other threads write during the
    // wait.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return contains(needle); }, timeout);
    }

private:
    static std::string all() {
        // Without the flush, lines still buffered at construction would be missed in the length
        // and later pass for new ones.
        Logger::getInstance().flush();
        return parlen::test::readText(logPath());
    }
    size_t from_;
};

// Short pauses after actions keep the tests quick; the pause itself is still visible.
constexpr auto kTestActionPause = 300ms;

// Filled in by the subscriber on the bus's worker, so the time is that of delivery, slightly after
// the controller published the event.
struct DeliveredEvent {
    EventType type;
    double at_ms;  // steady clock, as the journal's mono_ms
};

// Each test has a bus of its own, stopped once its controller is gone.
class MotionControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets up the logger before a controller exists, so that its first lines already reach the
        // file.
        logPath();
        motion_settings_.action_pause = kTestActionPause;
        settings_.navigationTime(100ms);
        // Subscribed before the bus starts and before the controller exists, so no start or end
        // event can be missed.
        bus_.subscribe({EventType::ROBOT_MOTION_START, EventType::ROBOT_MOTION_END}, [this](const Event& event) {
            std::lock_guard lock(events_mutex_);
            events_.push_back({event.type, steadyNowMs()});
        });
        bus_.start();
        controller_ = std::make_unique<MotionController>(bus_, motion_settings_);
    }

    void TearDown() override {
        // The controller's worker may still publish the end of its command while it is being
        // destroyed, so the bus has to outlive it.
        controller_.reset();
        bus_.stop();  // joins the worker: nothing is delivered into this fixture afterwards
    }

    // A fresh controller and journal, for one case of a table.
    void restart(const std::string& journal_name) {
        // Destroying the old controller first lets it write its last entries to the old journal
        // and ends its publishing.
        controller_.reset();
        // Events still queued from the old controller would otherwise land in the list after it is
        // cleared and be counted for the new one.
        ASSERT_TRUE(waitUntil([this] { return bus_.getQueueSize() == 0; }, 2s));
        journal_ = settings_.useJournal(journal_name);
        {
            std::lock_guard lock(events_mutex_);
            events_.clear();
        }
        // Tests that change motion_settings_ do so before calling restart, so that the new
        // controller is built with the changed values.
        controller_ = std::make_unique<MotionController>(bus_, motion_settings_);
    }

    bool initialize() { return controller_->initialize("127.0.0.1", "127.0.0.1"); }

    // Returns a copy made under the lock, because the bus's worker may append while the test
    // reads.
    std::vector<DeliveredEvent> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // Waits for at least this many, so a test that must rule out extra events also checks the
    // exact count.
    bool waitForEvents(size_t count, std::chrono::milliseconds timeout) {
        return waitUntil([&] { return events().size() >= count; }, timeout);
    }

    std::vector<json> moves() const { return journal_.calls("Sport::move"); }

    size_t countEvents(EventType type) {
        const auto delivered = events();
        return static_cast<size_t>(
            std::count_if(delivered.begin(), delivered.end(), [&](const DeliveredEvent& e) { return e.type == type; }));
    }

    // Queues a marker, an action the controller does not know and only logs, and waits until the
    // worker has taken it: every command queued before it has then been executed. It makes no SDK
    // call and is framed by two events, as every queued command is.
    bool passMarker(int number, std::chrono::milliseconds timeout = 5s) {
        const std::string name = "marker " + std::to_string(number);
        const LogWatch log;
        return controller_->executeAction(name) && log.waitFor("[Robot] Unknown action: " + name, timeout);
    }

    // The light styles the robot was given, in order.
    std::vector<int> lightStyles() const {
        std::vector<int> styles;
        for (const auto& call : journal_.calls("RPS::setLightStyle")) {
            styles.push_back(call["args"]["style"].get<int>());
        }
        return styles;
    }

    bool waitForLight(int style, std::chrono::milliseconds timeout = 5s) const {
        return waitUntil(
            [&] {
                const auto styles = lightStyles();
                return std::find(styles.begin(), styles.end(), style) != styles.end();
            },
            timeout);
    }

    MotionSettings motion_settings_;
    // The mutex and the list below are destroyed before the bus, and the subscriber uses both.
    // That is why TearDown stops the worker explicitly instead of leaving it to the destructor.
    EventBus bus_;
    std::mutex events_mutex_;
    std::vector<DeliveredEvent> events_;
    TempDir directory_{"parlen_motion"};
    // The SDK reads them when the controller creates it in initialize.
    SimulatedRobotSettings settings_{directory_.path()};
    // Depends on settings_, which in turn depends on directory_, so these three members must keep
    // their order.
    RobotJournal journal_ = settings_.useJournal("journal.jsonl");
    std::unique_ptr<MotionController> controller_;
};

}  // namespace

TEST_F(MotionControllerTest, CommandsBeforeInitializeFailAndAreNotKept) {
    EXPECT_FALSE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 1000}));
    EXPECT_FALSE(controller_->executeAction("wave"));
    EXPECT_FALSE(controller_->executeAction("stop"));
    EXPECT_FALSE(controller_->navigateToLocation("kitchen"));
    controller_->setEmoji(3);
    controller_->emergencyStop();
    EXPECT_FALSE(controller_->isBusy());
    EXPECT_EQ(controller_->getState(), RobotState::IDLE);
    EXPECT_TRUE(journal_.entries().empty());

    ASSERT_TRUE(initialize());
    controller_->setEmoji(9);
    ASSERT_TRUE(waitForLight(9));
    ASSERT_TRUE(passMarker(9));
    ASSERT_TRUE(waitForEvents(2, 2s));
    EXPECT_EQ(journal_.count("Sport::move"), 0u);
    EXPECT_EQ(journal_.count("Sport::demoControl"), 0u);
    EXPECT_EQ(journal_.count("VURO::navigateToLocation"), 0u);
    EXPECT_EQ(lightStyles(), (std::vector<int>{9}));
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(MotionControllerTest, InitializeConnectsOnceWithTheGivenOrDefaultHosts) {
    struct Case {
        std::string motion_host, perception_host, endpoint, perception;
    };
    const std::vector<Case> cases = {
        {"10.0.0.7", "10.0.0.8", "10.0.0.7:50051", "10.0.0.8"},
        {"", "10.0.0.8", "127.0.0.1:50051", "10.0.0.8"},
        {"10.0.0.7", "", "10.0.0.7:50051", MotionController::kFallbackPerceptionHost},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& test_case = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        restart("hosts" + std::to_string(i) + ".jsonl");
        ASSERT_TRUE(controller_->initialize(test_case.motion_host, test_case.perception_host));
        // A repeated call reports success but keeps the first connection: the other hosts must not
        // show up in the journal.
        EXPECT_TRUE(controller_->initialize("10.9.9.9", "10.9.9.9"));

        const auto created = journal_.calls("SDK::SDK");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]["args"]["motion_endpoint"], test_case.endpoint);
        EXPECT_EQ(created[0]["args"]["perception_host"], test_case.perception);
        EXPECT_EQ(journal_.count("VURO::connect"), 1u);
        // The speed is set once per initialization, to 50 percent, and the repeated call does not
        // send it again.
        const auto speed = journal_.calls("Sport::adjustSpeed");
        ASSERT_EQ(speed.size(), 1u);
        EXPECT_EQ(speed[0]["args"]["percent"], 50);
        EXPECT_EQ(controller_->getState(), RobotState::IDLE);
    }
}

TEST_F(MotionControllerTest, InitializationFailures) {
    // The SDK cannot be created: nothing is accepted, and a later attempt may still succeed.
    settings_.fail("SDK::SDK");
    // The failure is injected by operation name. The calls that follow must be refused just as
    // before any initialize.
    EXPECT_FALSE(initialize());
    EXPECT_FALSE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 1000}));
    EXPECT_FALSE(controller_->executeAction("wave"));
    EXPECT_FALSE(controller_->navigateToLocation("kitchen"));
    controller_->emergencyStop();
    EXPECT_EQ(journal_.count("Sport::emergencyStop"), 0u);
    EXPECT_EQ(journal_.count("Sport::adjustSpeed"), 0u);
    // An empty list clears the injected failure, so the same controller object can now be
    // initialized.
    settings_.fail("");
    EXPECT_TRUE(initialize());
    EXPECT_TRUE(passMarker(9));

    // Navigation unreachable: only navigation is degraded.
    restart("no_navigation.jsonl");
    settings_.fail("VURO::connect");
    ASSERT_TRUE(initialize());
    // The failed connection is journalled, yet initialize returned true and the speed was still
    // set.
    EXPECT_EQ(journal_.calls("VURO::connect").at(0)["result"], false);
    EXPECT_EQ(journal_.count("Sport::adjustSpeed"), 1u);
    // A motion of zero duration is the cheapest proof that motions work: it sends a single move,
    // the stop.
    EXPECT_TRUE(controller_->executeMotion({0.0f, 0.0f, 0.0f, 0}));
    EXPECT_TRUE(passMarker(9));
    EXPECT_EQ(journal_.count("Sport::move"), 1u);
}

TEST_F(MotionControllerTest, TimedMotionMovesEvery50MsThenStopsOnce) {
    struct Case {
        uint32_t duration_ms;
        size_t min_moves, max_moves;
    };
    // Twenty control steps in a second; a loaded machine runs late and may fit fewer in.
    for (const Case& test_case : {Case{1000, 5, 21}, Case{0, 0, 0}}) {
        SCOPED_TRACE("duration " + std::to_string(test_case.duration_ms));
        restart("motion" + std::to_string(test_case.duration_ms) + ".jsonl");
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, test_case.duration_ms}));
        if (test_case.duration_ms > 0) {
            ASSERT_TRUE(waitUntil([&] { return !moves().empty(); }, 5s));
            EXPECT_TRUE(controller_->isBusy());
            EXPECT_EQ(controller_->getState(), RobotState::MOVING);
        }
        ASSERT_TRUE(waitForEvents(2, 10s));

        const auto sent = moves();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(isStop(sent.back()));
        const size_t walking = sent.size() - 1;
        EXPECT_GE(walking, test_case.min_moves);
        EXPECT_LE(walking, test_case.max_moves);
        for (size_t i = 0; i < walking; ++i) {
            EXPECT_EQ(sent[i]["args"], (json{{"x", 1.0}, {"y", 0.0}, {"yaw", 0.0}, {"mode", 2}})) << "move " << i;
        }
        EXPECT_EQ(sent.back()["args"]["mode"], 2);
        if (walking > 0) {
            const double walked_ms = sent.back()["mono_ms"].get<double>() - sent.front()["mono_ms"].get<double>();
            // Its length, and short of twice it however late a loaded machine runs the last step.
            EXPECT_GE(walked_ms, 950.0);
            EXPECT_LE(walked_ms, 1900.0);
        }
        EXPECT_FALSE(controller_->isBusy());
        EXPECT_EQ(controller_->getState(), RobotState::IDLE);
        EXPECT_EQ(events()[0].type, EventType::ROBOT_MOTION_START);
        EXPECT_EQ(events()[1].type, EventType::ROBOT_MOTION_END);
    }
}

TEST_F(MotionControllerTest, ParsedTurnAndWalkShowInThePose) {
    ASSERT_TRUE(initialize());
    for (const auto& command : CommandParser().parse("turn_left,90;forward,1")) {
        ASSERT_TRUE(controller_->executeMotion(command.motion));
    }
    ASSERT_TRUE(waitForEvents(4, 10s));
    const auto pose = moves().back()["pose"];
    // 45 degrees a second for two seconds, then one second ahead at half speed, now to the left.
    // The margins are for motions a loaded machine stops a few hundred ms late; the other turn, the
    // other order or another speed still fall outside them.
    EXPECT_NEAR(pose["heading"].get<double>(), 90.0, 30.0);
    EXPECT_NEAR(pose["x"].get<double>(), 0.0, 0.3);
    EXPECT_NEAR(pose["y"].get<double>(), 0.5, 0.3);
}

TEST_F(MotionControllerTest, CommandsRunOneAfterAnotherFramedByEvents) {
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 1000}));
    ASSERT_TRUE(controller_->executeAction("wave"));
    ASSERT_TRUE(controller_->navigateToLocation("kitchen"));
    ASSERT_TRUE(waitForEvents(6, 15s));

    const auto delivered = events();
    ASSERT_EQ(delivered.size(), 6u);
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].type, i % 2 == 0 ? EventType::ROBOT_MOTION_START : EventType::ROBOT_MOTION_END)
            << "event " << i;
    }

    const auto entries = journal_.entries();
    const size_t demo = indexOf(entries, "Sport::demoControl");
    const size_t navigation = indexOf(entries, "VURO::navigateToLocation");
    ASSERT_LT(demo, entries.size());
    ASSERT_LT(navigation, entries.size());
    const size_t last_move = lastIndexOf(entries, "Sport::move");
    ASSERT_LT(last_move, entries.size());
    EXPECT_TRUE(isStop(entries[last_move]));
    EXPECT_LT(last_move, demo);
    EXPECT_LT(demo, navigation);
    EXPECT_EQ(entries[demo]["args"], (json{{"demo", 3}, {"enable", true}}));
    EXPECT_EQ(entries[navigation]["args"], (json{{"name", "kitchen"}, {"timeout_s", 120}}));
    EXPECT_EQ(entries[navigation]["result"], true);
    // The gesture holds the worker for its pause before navigation starts.
    const double navigation_started = entries[navigation]["mono_ms"].get<double>() -
                                      entries[navigation]["elapsed_ms"].get<double>();
    EXPECT_GE(navigation_started - entries[demo]["mono_ms"].get<double>(), kTestActionPause.count() - 10.0);
}

// A "stop" does not wait behind the walk: the walk ends within one control step, what was queued
// behind it is dropped and logged, the light is left as it was set, and what comes after the stop
// runs.
TEST_F(MotionControllerTest, StopEndsATenSecondWalkAtOnceAndDropsTheQueue) {
    for (const std::string stop : {"stop", "停", "emergencyStop"}) {
        SCOPED_TRACE(stop);
        restart("walk_" + std::to_string(stop.size()) + ".jsonl");
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 10000}));
        ASSERT_TRUE(controller_->executeMotion({0.0f, 0.0f, 45.0f, 1000}));
        ASSERT_TRUE(controller_->executeAction("wave"));
        controller_->setEmoji(6);
        ASSERT_TRUE(controller_->navigateToLocation("kitchen"));
        ASSERT_TRUE(waitUntil([&] { return moves().size() >= 3; }, 5s));
        ASSERT_EQ(controller_->getState(), RobotState::MOVING);

        const LogWatch log;
        const double stop_requested = steadyNowMs();
        if (stop == "emergencyStop") {
            controller_->emergencyStop();
        } else {
            ASSERT_TRUE(controller_->executeAction(stop));
        }
        EXPECT_EQ(controller_->getState(), RobotState::IDLE);
        ASSERT_TRUE(waitUntil([&] { return isStop(moves().back()); }, 5s));
        // The light style set during the walk shows, and the stop does not take it back.
        ASSERT_TRUE(waitForLight(6));
        ASSERT_TRUE(passMarker(11));
        // After the emergency stop nothing walks again: the pose stays where the stop found it.
        const auto entries = journal_.entries();
        const size_t stopped_at = indexOf(entries, "Sport::emergencyStop");
        ASSERT_LT(stopped_at, entries.size());
        EXPECT_EQ(journal_.count("Sport::emergencyStop"), 1u);
        for (size_t i = stopped_at; i < entries.size(); ++i) {
            EXPECT_FALSE(isWalking(entries[i])) << entries[i].dump();
            EXPECT_EQ(entries[i]["pose"], entries[stopped_at]["pose"]) << entries[i].dump();
        }
        // Within one control step (100 ms; bench_stop prints the figure). The bound is for a loaded
        // two-core machine under a sanitizer, and a fifth of the walk that a stop must not wait behind.
        EXPECT_LT(entries[stopped_at]["mono_ms"].get<double>() - stop_requested, 2000.0);
        EXPECT_LT(moves().back()["mono_ms"].get<double>() - stop_requested, 2000.0);
        EXPECT_LT(entries[stopped_at]["pose"]["x"].get<double>(), 4.0);

        // The queued turn, gesture and navigation never ran; the light style still did.
        for (const auto& move : moves()) {
            EXPECT_EQ(move["args"]["yaw"], 0.0);
        }
        EXPECT_EQ(journal_.count("Sport::demoControl"), 0u);
        EXPECT_EQ(journal_.count("VURO::navigateToLocation"), 0u);
        EXPECT_EQ(lightStyles(), (std::vector<int>{6}));
        EXPECT_TRUE(log.contains("[Robot] Emergency stop executed"));
        EXPECT_TRUE(log.contains("[Robot] Dropped queued command: motion x=0.000000 y=0.000000 yaw=45.000000 duration=1000ms"));
        EXPECT_TRUE(log.contains("[Robot] Dropped queued command: action wave"));
        EXPECT_TRUE(log.contains("[Robot] Dropped queued command: navigation to kitchen"));
        EXPECT_FALSE(log.contains("Dropped queued command: light style"));

        // A command after the stop is a new one and runs.
        ASSERT_TRUE(controller_->executeMotion({0.0f, 1.0f, 0.0f, 100}));
        ASSERT_TRUE(passMarker(10));
        const auto sent = moves();
        EXPECT_EQ(sent.front()["args"]["x"], 1.0);
        EXPECT_TRUE(isStop(sent.back()));
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const json& m) { return m["args"]["y"] == 1.0; }));
        // Every command is framed, the stop action too: the walk, the two markers and the motion
        // after the stop; a light style is not a command.
        ASSERT_TRUE(waitUntil([&] { return countEvents(EventType::ROBOT_MOTION_END) ==
                                           countEvents(EventType::ROBOT_MOTION_START); }, 2s));
        EXPECT_EQ(countEvents(EventType::ROBOT_MOTION_START), stop == "emergencyStop" ? 4u : 5u);
    }
}

// The light follows the dialog at once, whatever the worker has in hand: the turn towards the
// speaker after a wake-up, a walk with a gesture and a turn waiting behind it (the dialog listens,
// answers and listens again meanwhile), a navigation. Each style reaches the robot before the
// command in hand ends, and the queued commands still run in their order.
TEST_F(MotionControllerTest, TheLightChangesWithoutWaitingForTheCommandInHand) {
    struct Row {
        const char* name;
        std::chrono::milliseconds navigation_time;
        std::function<void()> start;  // queues the command in hand, and any behind it
        std::vector<int> styles;      // set one after another once the command is in hand
        std::function<bool(const json&)> ends_in_hand;  // picks the journal entry that ends it
        size_t commands;                                // queued by start
    };
    const auto navigation_ends = [](const json& entry) { return entry["op"] == "VURO::navigateToLocation"; };
    const std::vector<Row> rows = {
        {"wake-up turn", 100ms, [&] { ASSERT_TRUE(controller_->executeMotion({0.0f, 0.0f, 45.0f, 1500})); },
         {7}, isStopMove, 1},
        {"walk with a gesture and a turn queued", 100ms,
         [&] {
             ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 2000}));
             ASSERT_TRUE(controller_->executeAction("wave"));
             ASSERT_TRUE(controller_->executeMotion({0.0f, 0.0f, -45.0f, 500}));
         },
         {7, 5, 7}, isStopMove, 3},
        {"navigation", 10s, [&] { ASSERT_TRUE(controller_->navigateToLocation("kitchen")); }, {5},
         navigation_ends, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings_.navigationTime(row.navigation_time);
        restart(std::string("light_") + std::to_string(&row - rows.data()) + ".jsonl");
        ASSERT_TRUE(initialize());
        const LogWatch log;
        row.start();
        ASSERT_TRUE(waitUntil([&] { return moves().size() >= 2 || log.contains("[Robot] Starting navigation"); }, 5s));

        for (size_t i = 0; i < row.styles.size(); ++i) {
            const int style = row.styles[i];
            const double set_at = steadyNowMs();
            controller_->setEmoji(style);
            ASSERT_TRUE(waitUntil([&] { return lightStyles().size() == i + 1; }, 5s)) << "style " << style;
            const auto shown = journal_.calls("RPS::setLightStyle").back();
            EXPECT_EQ(shown["args"]["style"], style);
            const double delay_ms = shown["mono_ms"].get<double>() - set_at;
            std::printf("%s: style %d shown %.1f ms after it was set\n", row.name, style, delay_ms);
            // 50 ms is the aim and bench_light prints about 0.1 ms; the bound is for a loaded
            // machine under a sanitizer, and still short of the turn the light must not wait behind.
            EXPECT_LT(delay_ms, 1000.0);
        }
        EXPECT_TRUE(log.contains("[Robot] Setting emoji/light style: " + std::to_string(row.styles.back())));

        // Every style reached the robot while the command was in hand, before the journal entry
        // that ends it. The navigation is cut short rather than waited out.
        if (row.navigation_time > 1s) {
            controller_->emergencyStop();
        }
        ASSERT_TRUE(passMarker(1, 10s));
        const auto entries = journal_.entries();
        const size_t ended = firstWhere(entries, row.ends_in_hand);
        ASSERT_LT(ended, entries.size());
        EXPECT_LT(lastIndexOf(entries, "RPS::setLightStyle"), ended);
        EXPECT_EQ(lightStyles(), row.styles);

        // What waited behind the command in hand ran after it, in its order.
        if (row.commands > 1) {
            const size_t gesture = indexOf(entries, "Sport::demoControl");
            const size_t turn = firstWhere(entries, [](const json& entry) {
                return entry["op"] == "Sport::move" && entry["args"]["yaw"] == -45.0;
            });
            EXPECT_LT(ended, gesture);
            EXPECT_LT(gesture, turn);
            EXPECT_LT(turn, entries.size());
        }
        // The commands and the marker were framed, the light styles not.
        EXPECT_TRUE(waitForEvents(2 * (row.commands + 1), 2s));
        EXPECT_EQ(countEvents(EventType::ROBOT_MOTION_START), row.commands + 1);
        EXPECT_EQ(countEvents(EventType::ROBOT_MOTION_END), row.commands + 1);
    }
}

// Styles set faster than the robot takes them: the robot ends on the latest and never shows an
// older style after a newer one, all before the walk in hand ends.
TEST_F(MotionControllerTest, ABurstOfLightStylesEndsOnTheLatest) {
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 2000}));
    ASSERT_TRUE(waitUntil([&] { return !moves().empty(); }, 5s));
    constexpr int kLatest = 200;
    for (int style = 1; style <= kLatest; ++style) {
        controller_->setEmoji(style);
    }
    ASSERT_TRUE(waitForLight(kLatest));
    // Once the walk is over, a stale style would have had time to follow.
    ASSERT_TRUE(passMarker(1, 10s));

    const auto styles = lightStyles();
    std::printf("a burst of %d styles made %zu SDK calls\n", kLatest, styles.size());
    EXPECT_EQ(styles.back(), kLatest);
    EXPECT_EQ(std::adjacent_find(styles.begin(), styles.end(), std::greater_equal<int>()), styles.end())
        << ::testing::PrintToString(styles);
    const auto entries = journal_.entries();
    EXPECT_LT(lastIndexOf(entries, "RPS::setLightStyle"), firstWhere(entries, isStopMove));
}

// A stop also cuts short what is not a walk: the pause after a gesture, and a navigation, which
// the SDK's emergency stop aborts.
TEST_F(MotionControllerTest, StopEndsAnActionPauseAndANavigation) {
    motion_settings_.action_pause = 10s;
    settings_.navigationTime(10s);
    for (const bool navigation : {false, true}) {
        SCOPED_TRACE(navigation ? "navigation" : "gesture");
        restart(navigation ? "stop_navigation.jsonl" : "stop_gesture.jsonl");
        ASSERT_TRUE(initialize());
        const LogWatch started;
        if (navigation) {
            ASSERT_TRUE(controller_->navigateToLocation("kitchen"));
            // Logged just before the SDK call; a stop before it would cancel, not abort, it.
            ASSERT_TRUE(started.waitFor("[Robot] Starting navigation to: kitchen", 5s));
        } else {
            ASSERT_TRUE(controller_->executeAction("wave"));
            ASSERT_TRUE(waitUntil([&] { return journal_.count("Sport::demoControl") == 1; }, 5s));
        }
        ASSERT_TRUE(controller_->executeAction("wag_tail"));
        ASSERT_TRUE(controller_->isBusy());

        const LogWatch log;
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(controller_->executeAction("stop"));
        // The worker is free again long before the 10 s are over.
        ASSERT_TRUE(passMarker(9, 8s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
        EXPECT_EQ(journal_.count("Sport::demoControl"), navigation ? 0u : 1u);
        if (navigation) {
            const auto navigations = journal_.calls("VURO::navigateToLocation");
            ASSERT_EQ(navigations.size(), 1u);
            EXPECT_EQ(navigations[0]["aborted"], true);
            EXPECT_EQ(navigations[0]["result"], false);
            EXPECT_TRUE(log.contains("[Robot] Navigation stopped: kitchen"));
        }
        EXPECT_TRUE(log.contains("[Robot] Dropped queued command: action wag_tail"));
    }
}

TEST_F(MotionControllerTest, MotionsLongerThanTheCapAreRefused) {
    motion_settings_.max_motion_duration = 300ms;
    restart("cap.jsonl");
    ASSERT_TRUE(initialize());
    const LogWatch log;
    // The cap is inclusive: 301 ms is refused and 300 ms is accepted.
    EXPECT_FALSE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 301}));
    EXPECT_FALSE(controller_->executeMotion({0.0f, 0.0f, 45.0f, 3600000}));
    EXPECT_TRUE(controller_->executeMotion({0.0f, 1.0f, 0.0f, 300}));
    ASSERT_TRUE(passMarker(9));
    EXPECT_TRUE(log.contains("[Robot] Motion refused: 301 ms is longer than the motion cap of 300 ms"));
    // The log gives 3600000 ms in seconds, while 301 stays in milliseconds.
    EXPECT_TRUE(log.contains("[Robot] Motion refused: 3600 s is longer than the motion cap of 300 ms"));
    // The refused motions had a speed in x or yaw and the accepted one only in y, so zeros in both
    // show that neither refused motion moved the robot.
    for (const auto& move : moves()) {
        EXPECT_EQ(move["args"]["x"], 0.0);
        EXPECT_EQ(move["args"]["yaw"], 0.0);
    }
    // At least one walking move and the final stop.
    EXPECT_GE(moves().size(), 2u);
}

// A walk in hand keeps the queue from draining; behind it the bounds decide. Refused commands
// never run, and light styles are never refused: they do not queue.
TEST_F(MotionControllerTest, TheQueueIsBoundedByCountAndByWaitingDuration) {
    struct Row {
        const char* name;
        size_t max_commands;
        std::chrono::milliseconds max_duration;
        bool wave_first;                    // queues a wave (its pause counts) before the motions
        std::vector<MotionCommand> queued;  // all accepted
        bool navigation_refused;            // a navigation counts by number only
    };
    const std::vector<Row> rows = {
        {"count", 3, 60s, false, {{1.0f, 0, 0, 2000}, {0, 1.0f, 0, 2000}, {0, -1.0f, 0, 2000}}, true},
        // 300 ms + 2000 ms + 2700 ms: exactly the bound.
        {"duration", 20, 5s, true, {{1.0f, 0, 0, 2000}, {0, 1.0f, 0, 2700}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        motion_settings_.max_queued_commands = row.max_commands;
        motion_settings_.max_queued_duration = row.max_duration;
        restart(std::string(row.name) + ".jsonl");
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(controller_->executeMotion({-1.0f, 0, 0, 10000}));
        ASSERT_TRUE(waitUntil([&] { return !moves().empty(); }, 5s));

        if (row.wave_first) {
            ASSERT_TRUE(controller_->executeAction("wave"));
        }
        for (const MotionCommand& command : row.queued) {
            EXPECT_TRUE(controller_->executeMotion(command));
        }
        controller_->setEmoji(1);
        controller_->setEmoji(2);
        EXPECT_FALSE(controller_->executeMotion({0, 0, 45.0f, 1}));
        EXPECT_FALSE(controller_->executeAction("shake_head"));
        EXPECT_EQ(controller_->navigateToLocation("kitchen"), !row.navigation_refused);

        // The stop drops what waits; the light shows the latest style (the one before it only if
        // the robot took it before the latest was set).
        controller_->emergencyStop();
        ASSERT_TRUE(waitForLight(2));
        ASSERT_TRUE(passMarker(9));
        for (const auto& move : moves()) {
            EXPECT_NE(move["args"]["yaw"], 45.0) << move.dump();
        }
        EXPECT_TRUE(journal_.calls("VURO::navigateToLocation").empty());
        EXPECT_TRUE(journal_.calls("Sport::demoControl").empty());
        const auto styles = lightStyles();
        EXPECT_TRUE(styles == (std::vector<int>{2}) || styles == (std::vector<int>{1, 2})) << ::testing::PrintToString(styles);
    }
}

TEST_F(MotionControllerTest, EmergencyStopRightAfterQueueingNeverLeavesTheRobotWalking) {
    ASSERT_TRUE(initialize());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 25000}));
        // Stop the moment the worker has taken the motion, before its walk loop starts if possible.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // Spins without sleeping to hit the short gap between taking the motion and walking. The
        // deadline keeps the test from hanging if the worker never gets busy.
        while (!controller_->isBusy() && std::chrono::steady_clock::now() < deadline) {
        }
        controller_->emergencyStop();
        // Taken or not, the motion must not walk for its 25 s.
        ASSERT_TRUE(passMarker(100 + round, 3s));
        const auto sent = moves();
        // If every stop so far came before the first step, nothing has moved and there is no last
        // move to check.
        if (!sent.empty()) {
            EXPECT_TRUE(isStop(sent.back()));
        }
    }
}

TEST_F(MotionControllerTest, LyingDownLastsStandingUpReturnsToIdleAfterThePause) {
    // Long enough to look at the state during the pause on a loaded machine.
    motion_settings_.action_pause = 1s;
    restart("posture.jsonl");
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(controller_->executeAction("lie_down"));
    ASSERT_TRUE(waitUntil([&] { return journal_.count("Sport::lieDownOrStandUp") == 1; }, 5s));
    EXPECT_EQ(controller_->getState(), RobotState::LYING_DOWN);
    EXPECT_TRUE(controller_->isBusy());
    ASSERT_TRUE(passMarker(9));
    EXPECT_EQ(controller_->getState(), RobotState::LYING_DOWN);
    const auto lie_down = journal_.calls("Sport::lieDownOrStandUp")[0];
    EXPECT_EQ(lie_down["args"]["stand_up"], false);
    // The marker was taken only after the pause.
    ASSERT_TRUE(waitForEvents(4, 2s));
    EXPECT_GE(events()[2].at_ms - lie_down["mono_ms"].get<double>(), 990.0);

    ASSERT_TRUE(controller_->executeAction("起立"));
    ASSERT_TRUE(waitUntil([&] { return journal_.count("Sport::lieDownOrStandUp") == 2; }, 5s));
    EXPECT_EQ(controller_->getState(), RobotState::STANDING_UP);
    const auto stand_up = journal_.calls("Sport::lieDownOrStandUp")[1];
    EXPECT_EQ(stand_up["args"]["stand_up"], true);
    ASSERT_TRUE(waitForEvents(6, 5s));
    EXPECT_EQ(controller_->getState(), RobotState::IDLE);
    EXPECT_GE(events()[5].at_ms - stand_up["mono_ms"].get<double>(), 990.0);
}

// With every action call failing, each row shows the SDK call a name makes, without the pause that
// follows a success.
TEST_F(MotionControllerTest, ActionNamesMapToTheirSdkCalls) {
    settings_.fail("Sport::lieDownOrStandUp,Sport::emergencyStop,Sport::demoControl");
    // A pause waited out after a failure shows past the bound below, however loaded the machine.
    motion_settings_.action_pause = 10s;
    restart("actions.jsonl");
    ASSERT_TRUE(initialize());
    struct Case {
        std::string name;
        std::string operation;  // empty: no SDK call
        json arguments;
        std::optional<RobotState> state;  // empty: unchanged
    };
    const std::vector<Case> cases = {
        {"趴下", "Sport::lieDownOrStandUp", {{"stand_up", false}}, RobotState::LYING_DOWN},
        // A stop leaves a robot lying down, and ends anything else.
        {"停", "Sport::emergencyStop", json::object(), std::nullopt},
        {"起立", "Sport::lieDownOrStandUp", {{"stand_up", true}}, RobotState::STANDING_UP},
        {"lie_down", "Sport::lieDownOrStandUp", {{"stand_up", false}}, RobotState::LYING_DOWN},
        {"stand_up", "Sport::lieDownOrStandUp", {{"stand_up", true}}, RobotState::STANDING_UP},
        {"stop", "Sport::emergencyStop", json::object(), RobotState::IDLE},
        {"摇头", "Sport::demoControl", {{"demo", 1}, {"enable", true}}, std::nullopt},
        {"shake_head", "Sport::demoControl", {{"demo", 1}, {"enable", true}}, std::nullopt},
        {"摆尾", "Sport::demoControl", {{"demo", 2}, {"enable", true}}, std::nullopt},
        {"wag_tail", "Sport::demoControl", {{"demo", 2}, {"enable", true}}, std::nullopt},
        {"招呼", "Sport::demoControl", {{"demo", 3}, {"enable", true}}, std::nullopt},
        {"wave", "Sport::demoControl", {{"demo", 3}, {"enable", true}}, std::nullopt},
        {"dance", "", json(), std::nullopt},
        {"Wave", "", json(), std::nullopt},
        {"", "", json(), std::nullopt},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE("action '" + test_case.name + "'");
        const size_t journalled = journal_.entries().size();
        const size_t delivered = events().size();
        const RobotState state_before = controller_->getState();
        const double queued = steadyNowMs();
        ASSERT_TRUE(controller_->executeAction(test_case.name));
        ASSERT_TRUE(waitForEvents(delivered + 2, 15s));
        EXPECT_LT(events().back().at_ms - queued, 5000.0);

        const auto entries = journal_.entries();
        if (test_case.operation.empty()) {
            EXPECT_EQ(entries.size(), journalled);
        } else {
            ASSERT_EQ(entries.size(), journalled + 1);
            EXPECT_EQ(entries.back()["op"], test_case.operation);
            EXPECT_EQ(entries.back()["args"], test_case.arguments);
            EXPECT_EQ(entries.back()["result"], false);
        }
        EXPECT_EQ(controller_->getState(), test_case.state.value_or(state_before));
    }
}

TEST_F(MotionControllerTest, NavigationSucceedsOrFails) {
    // Long enough to see the controller busy between the start event and the end event.
    settings_.navigationTime(1000ms);
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "reachable" : "unreachable");
        restart(reachable ? "reachable.jsonl" : "unreachable.jsonl");
        if (!reachable) {
            // Set after restart but before initialize, which is when the SDK reads its settings.
            // The reachable case runs first, because the failure is not cleared afterwards.
            settings_.fail("VURO::navigateToLocation");
        }
        ASSERT_TRUE(initialize());
        ASSERT_TRUE(controller_->navigateToLocation("厨房"));
        ASSERT_TRUE(waitForEvents(1, 2s));
        EXPECT_TRUE(controller_->isBusy());
        ASSERT_TRUE(waitForEvents(2, 5s));
        EXPECT_FALSE(controller_->isBusy());
        const auto navigations = journal_.calls("VURO::navigateToLocation");
        ASSERT_EQ(navigations.size(), 1u);
        EXPECT_EQ(navigations[0]["args"], (json{{"name", "厨房"}, {"timeout_s", 120}}));
        EXPECT_EQ(navigations[0]["result"], reachable);
        // A failed navigation is closed by the same end event as a successful one, so a subscriber
        // cannot tell them apart by type.
        EXPECT_EQ(events()[1].type, EventType::ROBOT_MOTION_END);
    }
}

// The service's stop: whatever the robot does, it is stopped with the SDK's emergency stop and
// shutdown returns at once; an idle robot is left alone. Destruction does the same.
TEST_F(MotionControllerTest, ShutdownStopsTheRobotWithoutWaitingForTheCommandInHand) {
    settings_.navigationTime(60s);
    motion_settings_.action_pause = 60s;
    struct Case {
        std::string name;
        bool destroy;  // by the destructor instead of shutdown
    };
    for (const Case& test_case : {Case{"walk", false}, Case{"navigation", false}, Case{"gesture", false},
                                  Case{"idle", false}, Case{"walk", true}}) {
        SCOPED_TRACE(test_case.name + (test_case.destroy ? " (destructor)" : ""));
        restart("shutdown_" + test_case.name + (test_case.destroy ? "_destroyed" : "") + ".jsonl");
        const LogWatch log;
        ASSERT_TRUE(initialize());
        if (test_case.name == "walk") {
            ASSERT_TRUE(controller_->executeMotion({0.0f, 0.0f, 45.0f, 10000}));
            ASSERT_TRUE(waitUntil([&] { return moves().size() >= 2; }, 5s));
        } else if (test_case.name == "navigation") {
            ASSERT_TRUE(controller_->navigateToLocation("kitchen"));
            // Logged just before the SDK call; a stop before it would cancel, not abort, it.
            ASSERT_TRUE(log.waitFor("[Robot] Starting navigation to: kitchen", 5s));
        } else if (test_case.name == "gesture") {
            ASSERT_TRUE(controller_->executeAction("wave"));
            ASSERT_TRUE(waitUntil([&] { return journal_.count("Sport::demoControl") == 1; }, 5s));
        }
        const bool busy = test_case.name != "idle";
        if (busy) {
            ASSERT_TRUE(controller_->executeAction("wave"));
        }

        const auto started = std::chrono::steady_clock::now();
        if (test_case.destroy) {
            controller_.reset();
        } else {
            controller_->shutdown();
        }
        // Prompt, not after the 10 s walk or the minute of navigation; loose for a loaded machine
        // under a sanitizer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

        EXPECT_EQ(journal_.count("Sport::emergencyStop"), busy ? 1u : 0u);
        EXPECT_EQ(journal_.count("Sport::demoControl"), test_case.name == "gesture" ? 1u : 0u);
        const auto entries = journal_.entries();
        const size_t stopped_at = indexOf(entries, "Sport::emergencyStop");
        for (size_t i = stopped_at; i < entries.size(); ++i) {
            EXPECT_FALSE(isWalking(entries[i])) << entries[i].dump();
        }
        if (test_case.name == "walk") {
            EXPECT_TRUE(isStop(moves().back()));
        }
        if (test_case.name == "navigation") {
            EXPECT_EQ(journal_.calls("VURO::navigateToLocation").at(0)["aborted"], true);
        }
        if (test_case.destroy) {
            EXPECT_EQ(entries.back()["op"], "SDK::~SDK");
            continue;
        }
        // Nothing more is accepted; a second shutdown does nothing.
        EXPECT_FALSE(controller_->executeMotion({1.0f, 0.0f, 0.0f, 1000}));
        EXPECT_FALSE(controller_->executeAction("wave"));
        EXPECT_FALSE(controller_->navigateToLocation("kitchen"));
        controller_->setEmoji(3);
        controller_->shutdown();
        EXPECT_FALSE(controller_->isBusy());
        EXPECT_EQ(controller_->getState(), RobotState::IDLE);
        controller_.reset();
        EXPECT_EQ(journal_.count("Sport::emergencyStop"), busy ? 1u : 0u);
        EXPECT_EQ(journal_.count("RPS::setLightStyle"), 0u);
        EXPECT_EQ(journal_.entries().back()["op"], "SDK::~SDK");
        // The worker framed the command it had in hand, however it ended. An event leaves the
        // bus's queue before it reaches the subscriber, so the queue running empty is not enough.
        EXPECT_TRUE(waitUntil(
            [&] {
                return bus_.getQueueSize() == 0 &&
                       countEvents(EventType::ROBOT_MOTION_START) == countEvents(EventType::ROBOT_MOTION_END);
            },
            2s))
            << countEvents(EventType::ROBOT_MOTION_START) << " starts, "
            << countEvents(EventType::ROBOT_MOTION_END) << " ends";
    }
}
