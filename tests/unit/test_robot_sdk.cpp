// The stand-in robot SDK on its own: what it journals, how it integrates the pose, and how its
// environment settings make operations fail or take time.

#include <link.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "robot_journal.h"
#include "simulated_robot_settings.h"
#include "support/process.h"
#include "support/wait.h"
#include "varco_nimbrel/sdk.h"

using Varco::Nimbrel::ControllerMode;
using Varco::Nimbrel::SDK;
using parlen::sim::RobotJournal;
using parlen::sim::SimulatedRobotSettings;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// The fixture gives each test a fresh directory, the environment settings of the simulated robot
// and a journal file to read back. A test adjusts the settings, creates an SDK, calls its parts
// and then compares the journal's entries with what it did. Many tests hold the SDK in an inner
// scope, because its destructor writes the last entry, with the final pose, and that must be there
// before the journal is read. Expected motion is computed from the journalled times, so a slow
// machine does not spoil the result.
class RobotSdkTest : public ::testing::Test {
protected:
    std::unique_ptr<SDK> makeSdk() { return std::make_unique<SDK>("127.0.0.1:50051", "10.0.0.2"); }

    // The order of these three members matters: settings_ is built from directory_ and journal_
    // from settings_. They are destroyed in reverse, so the directory outlives both.
    TempDir directory_{"parlen_robot_sdk"};
    SimulatedRobotSettings settings_{directory_.path()};
    RobotJournal journal_ = settings_.useJournal("journal.jsonl");
};

// Uses the monotonic stamps, which a change of the system clock does not disturb. Entries at 1200
// ms and 1350 ms are 0.15 s apart.
double secondsBetween(const nlohmann::json& earlier, const nlohmann::json& later) {
    return (later["mono_ms"].get<double>() - earlier["mono_ms"].get<double>()) / 1000.0;
}

}  // namespace

// The loader looks the library up by its soname, which must be the real SDK's.
TEST_F(RobotSdkTest, LoadsUnderTheRealSdkSoname) {
    std::vector<std::string> loaded;
    // Visits every object loaded into the process. The callback is a C function pointer, so the
    // lambda cannot capture, and the vector travels through the untyped last argument.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* names) {
            const std::string name = std::filesystem::path(info->dlpi_name).filename().string();
            // Matches a part of the name, so a copy under another version would be collected too
            // and fail the exact comparison below.
            if (name.find("varco_nimbrel") != std::string::npos) {
                static_cast<std::vector<std::string>*>(names)->push_back(name);
            }
            // A nonzero value would end the walk at this object.
            return 0;
        },
        &loaded);
    EXPECT_EQ(loaded, std::vector<std::string>{"libvarco_nimbrel_sdk.so.2"});
}

TEST_F(RobotSdkTest, JournalsEveryCallAsOneJsonLine) {
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    {
        SDK sdk("10.0.0.1:50051", "10.0.0.2");
        // These three values are exact in binary, so the float arguments equal the double literals
        // compared with the journal below.
        EXPECT_TRUE(sdk.getSport()->move(0.5f, -0.25f, 10.0f, ControllerMode::VELOCITY));
        EXPECT_TRUE(sdk.getRPS()->setLightStyle(7));
        EXPECT_TRUE(sdk.getVURO()->connect());
        EXPECT_TRUE(sdk.getSport()->demoControl(3, true));
    }
    const auto entries = journal_.entries();
    // Four calls plus the constructor and the destructor, which has run by now because the scope
    // is closed.
    ASSERT_EQ(entries.size(), 6u);

    const std::vector<std::string> operations = {"SDK::SDK",     "Sport::move",        "RPS::setLightStyle",
                                                 "VURO::connect", "Sport::demoControl", "SDK::~SDK"};
    double previous_mono = 0.0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        EXPECT_EQ(entry["op"], operations[i]);
        // Equal stamps are allowed; going backwards is not.
        EXPECT_GE(entry["mono_ms"].get<double>(), previous_mono);
        previous_mono = entry["mono_ms"].get<double>();
        EXPECT_GE(entry["wall_ms"].get<int64_t>(), before_ms);
        // The generous upper bound still catches a wrong unit or the wrong clock.
        EXPECT_LT(entry["wall_ms"].get<int64_t>(), before_ms + 60000);
        EXPECT_TRUE(entry["pose"].contains("x") && entry["pose"].contains("y") && entry["pose"].contains("heading"));
    }
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(entries[0]["args"], (nlohmann::json{{"motion_endpoint", "10.0.0.1:50051"}, {"perception_host", "10.0.0.2"}}));
    EXPECT_EQ(entries[0]["result"], true);
    // The mode is journalled as a number, 2 for VELOCITY.
    EXPECT_EQ(entries[1]["args"], (nlohmann::json{{"x", 0.5}, {"y", -0.25}, {"yaw", 10.0}, {"mode", 2}}));
    EXPECT_EQ(entries[1]["result"], true);
    EXPECT_EQ(entries[2]["args"]["style"], 7);
    EXPECT_EQ(entries[4]["args"], (nlohmann::json{{"demo", 3}, {"enable", true}}));
    // A destructor has nothing to return, so its entry carries null and not true.
    EXPECT_TRUE(entries[5]["result"].is_null());
}

TEST_F(RobotSdkTest, PoseFollowsTheVelocityCommands) {
    struct Segment {
        float x, y, yaw;
    };
    struct Case {
        std::string name;
        int speed_percent;
        std::vector<Segment> segments;  // each held for a while, then all zero
    };
    // The cases keep turning and walking in separate segments. The last one needs both: the walk
    // must follow the heading that the turn left behind.
    const std::vector<Case> cases = {
        {"forward at half speed", 50, {{1, 0, 0}}},
        {"backward", 100, {{-1, 0, 0}}},
        {"sideways right", 100, {{0, -1, 0}}},
        {"turn left", 100, {{0, 0, 90}}},
        {"turn right past the back", 100, {{0, 0, -1500}}},
        {"turn, then forward", 50, {{0, 0, 90}, {1, 0, 0}}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // A journal for each case keeps the moves of earlier cases out of the count.
        const auto journal = settings_.useJournal(test_case.name + ".jsonl");
        {
            auto sdk = makeSdk();
            ASSERT_TRUE(sdk->getSport()->adjustSpeed(test_case.speed_percent));
            for (const auto& segment : test_case.segments) {
                sdk->getSport()->move(segment.x, segment.y, segment.yaw, ControllerMode::VELOCITY);
                // Time passing is what is measured here; the expectation uses the journalled times.
                std::this_thread::sleep_for(150ms);
            }
            // This stop also closes the last segment: its stamp is the end of that interval, which
            // is why one more move than segments is expected.
            sdk->getSport()->move(0, 0, 0, ControllerMode::VELOCITY);
            // Had the stop not held, walking on for 50 ms at half speed would shift the pose by
            // 0.025, far beyond the tolerance of 0.001.
            std::this_thread::sleep_for(50ms);
        }
        const auto moves = journal.calls("Sport::move");
        ASSERT_EQ(moves.size(), test_case.segments.size() + 1);

        // Integrate the journalled commands over the journalled intervals.
        double x = 0, y = 0, heading = 0;
        const double scale = test_case.speed_percent / 100.0;
        for (size_t i = 0; i < test_case.segments.size(); ++i) {
            const double seconds = secondsBetween(moves[i], moves[i + 1]);
            const auto& segment = test_case.segments[i];
            // Takes the heading at the middle of the segment. As no segment both turns and walks,
            // this is exact here.
            const double radians = (heading + segment.yaw * seconds / 2) * std::numbers::pi / 180;
            // Rotates the robot's own forward and sideways velocity into the fixed frame. Walking
            // forward from heading 0 at 50 percent for 0.15 s gives x = 1 * 0.5 * 0.15 = 0.075.
            x += (segment.x * std::cos(radians) - segment.y * std::sin(radians)) * scale * seconds;
            y += (segment.x * std::sin(radians) + segment.y * std::cos(radians)) * scale * seconds;
            // The speed percentage does not apply to turning: 90 degrees per second for 0.15 s is
            // 13.5 degrees at 50 percent too.
            heading += segment.yaw * seconds;
        }
        // Brings the sum into the half turn on either side of zero: -1500 for 0.15 s is -225,
        // which becomes 135.
        heading = std::remainder(heading, 360.0);
        // The stop holds the pose: the destructor's entry, later, shows the same one.
        const auto last = journal.calls("SDK::~SDK").at(0)["pose"];
        EXPECT_NEAR(last["x"].get<double>(), x, 0.001);
        EXPECT_NEAR(last["y"].get<double>(), y, 0.001);
        // The difference is wrapped as well, since 179.99 and -179.99 are 0.02 degrees apart, not
        // 359.98.
        EXPECT_NEAR(std::remainder(last["heading"].get<double>() - heading, 360.0), 0.0, 0.1);
        // The range is open at -180 and closed at 180, so the half turn has a single
        // representation.
        EXPECT_GT(last["heading"].get<double>(), -180.0);
        EXPECT_LE(last["heading"].get<double>(), 180.0);
    }
}

TEST_F(RobotSdkTest, OnlyVelocityModeWalks) {
    {
        auto sdk = makeSdk();
        // Taken as a velocity, this would turn the robot by about 9 degrees in 100 ms and move it
        // sideways; the heading and y checks rule that out.
        sdk->getSport()->move(1, 1, 90, ControllerMode::POSITION);
        std::this_thread::sleep_for(100ms);
        sdk->getSport()->move(1, 0, 0, ControllerMode::VELOCITY);
        sdk->getSport()->lieDownOrStandUp(false);  // lying down stops the walk
        std::this_thread::sleep_for(100ms);
    }
    const auto pose = journal_.calls("SDK::~SDK").at(0)["pose"];
    EXPECT_NEAR(pose["heading"].get<double>(), 0.0, 1e-9);
    EXPECT_NEAR(pose["y"].get<double>(), 0.0, 1e-9);
    // Allows for the short moment between the two calls. Without the stop, x would reach about
    // 0.1.
    EXPECT_LT(pose["x"].get<double>(), 0.01);
}

TEST_F(RobotSdkTest, WritesNoJournalWhenNoneIsNamed) {
    // The fixture has already named a journal, so this has to undo that before an SDK is created.
    settings_.noJournal();
    {
        auto sdk = makeSdk();
        EXPECT_TRUE(sdk->getSport()->move(1, 0, 0, ControllerMode::VELOCITY));
        EXPECT_TRUE(sdk->getSport()->emergencyStop());
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory_.path()));
}

TEST_F(RobotSdkTest, FailsTheOperationsNamedInTheEnvironment) {
    using Call = std::function<bool(SDK&)>;
    const std::vector<std::pair<std::string, Call>> operations = {
        {"VURO::connect", [](SDK& sdk) { return sdk.getVURO()->connect(); }},
        {"Sport::adjustSpeed", [](SDK& sdk) { return sdk.getSport()->adjustSpeed(50); }},
        {"Sport::move", [](SDK& sdk) { return sdk.getSport()->move(0, 0, 0, ControllerMode::VELOCITY); }},
        {"Sport::lieDownOrStandUp", [](SDK& sdk) { return sdk.getSport()->lieDownOrStandUp(true); }},
        {"Sport::emergencyStop", [](SDK& sdk) { return sdk.getSport()->emergencyStop(); }},
        {"Sport::demoControl", [](SDK& sdk) { return sdk.getSport()->demoControl(1, true); }},
        {"VURO::navigateToLocation", [](SDK& sdk) { return sdk.getVURO()->navigateToLocation("kitchen", 120); }},
        {"RPS::setLightStyle", [](SDK& sdk) { return sdk.getRPS()->setLightStyle(4); }},
    };
    // Every round below navigates once, so the simulated travel must cost no time.
    settings_.navigationTime(0ms);
    for (const auto& [failing, unused] : operations) {
        SCOPED_TRACE(failing);
        // The leading blank, the unknown name and the blank after the comma check that the list is
        // read leniently and that a name matching no operation does no harm.
        settings_.fail(" Sport::nothing, " + failing);
        auto sdk = makeSdk();
        for (const auto& [operation, call] : operations) {
            // Exactly the named operation may fail. Navigation runs after the emergency stop in
            // this list, so a past stop must not abort a later navigation.
            EXPECT_EQ(call(*sdk), operation != failing) << operation;
        }
    }

    settings_.fail("SDK::SDK");
    // A fresh journal leaves out the SDKs of the loop above, so the counts below concern the
    // failed creation alone.
    const auto journal = settings_.useJournal("creation.jsonl");
    EXPECT_THROW(makeSdk(), std::exception);
    ASSERT_EQ(journal.count("SDK::SDK"), 1u);
    EXPECT_EQ(journal.calls("SDK::SDK")[0]["result"], false);
    // C++ runs no destructor for an object whose constructor threw, so there is no closing entry.
    EXPECT_EQ(journal.count("SDK::~SDK"), 0u);
}

TEST_F(RobotSdkTest, RefusesValuesOutsideItsRange) {
    auto sdk = makeSdk();
    EXPECT_FALSE(sdk->getSport()->adjustSpeed(-1));
    EXPECT_FALSE(sdk->getSport()->adjustSpeed(101));
    // Both ends of the speed range, 0 and 100, are valid; demos run from 1 to 3.
    EXPECT_TRUE(sdk->getSport()->adjustSpeed(0));
    EXPECT_TRUE(sdk->getSport()->adjustSpeed(100));
    EXPECT_FALSE(sdk->getSport()->demoControl(0, true));
    EXPECT_FALSE(sdk->getSport()->demoControl(4, true));
    for (int demo = 1; demo <= 3; ++demo) {
        EXPECT_TRUE(sdk->getSport()->demoControl(demo, true));
    }
}

TEST_F(RobotSdkTest, NavigationTakesItsSimulatedTime) {
    settings_.navigationTime(300ms);
    auto sdk = makeSdk();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sdk->getVURO()->navigateToLocation("厨房", 120));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(sdk->getVURO()->navigateToLocation("", 120));     // nowhere to go
    EXPECT_FALSE(sdk->getVURO()->navigateToLocation("hall", 0));   // cannot arrive in time

    const auto navigations = journal_.calls("VURO::navigateToLocation");
    // Refused navigations are journalled as well, with a false result.
    ASSERT_EQ(navigations.size(), 3u);
    EXPECT_EQ(navigations[0]["args"], (nlohmann::json{{"name", "厨房"}, {"timeout_s", 120}}));
    EXPECT_GE(navigations[0]["elapsed_ms"].get<double>(), 300.0);
    EXPECT_EQ(navigations[0]["result"], true);
    EXPECT_EQ(navigations[1]["result"], false);
    EXPECT_EQ(navigations[2]["result"], false);
}

TEST_F(RobotSdkTest, EmergencyStopAbortsANavigation) {
    // Longer than the 10 s wait below and shorter than the 120 s timeout, so neither arrival nor
    // timeout can end the navigation in time.
    settings_.navigationTime(60s);
    auto sdk = makeSdk();
    std::atomic<bool> finished{false};
    // Starts as true, so the final check proves that the call returned false. It needs no atomic,
    // being read only after the join.
    bool reached = true;
    std::thread navigation([&] {
        reached = sdk->getVURO()->navigateToLocation("kitchen", 120);
        finished = true;
    });
    // The navigation may not be waiting yet when a stop arrives: stop until it ends.
    const bool aborted = waitUntil(
        [&] {
            sdk->getSport()->emergencyStop();
            return finished.load();
        },
        10s, 20ms);
    // Must come before reached is read and before the SDK goes away, since the thread uses both.
    navigation.join();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(reached);
    const auto entry = journal_.calls("VURO::navigateToLocation").at(0);
    EXPECT_EQ(entry["aborted"], true);
    EXPECT_LT(entry["elapsed_ms"].get<double>(), 10000.0);
}
