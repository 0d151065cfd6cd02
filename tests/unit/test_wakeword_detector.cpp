// The wake-word detector on libombrix, with the board emulator on a pseudo-terminal as the board.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_emulator.h"
#include "common/event_bus.h"
#include "common/logger.h"
#include "common/types.h"
#include "support/process.h"
#include "test_ombrix_support.h"
#include "wakeword/detector_module.h"

namespace {

using namespace std::chrono_literals;
using parlen::common::Event;
using parlen::common::EventBus;
using parlen::common::EventPriority;
using parlen::common::EventType;
using parlen::common::WakeupEvent;
using parlen::sim::BoardEmulator;
using parlen::common::Logger;
using parlen::test::LogTail;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using parlen::wakeword::WakewordDetectorModule;
using LinkTiming = WakewordDetectorModule::LinkTiming;
using Clock = std::chrono::steady_clock;

// The service's log, where the detector reports the state of the board link.
constexpr const char* SERVICE_LOG = "logs/parlen-detector-test.log";

class ServiceLog : public ::testing::Environment {
public:
    void SetUp() override {
        Logger::getInstance().initialize(false, true, SERVICE_LOG, parlen::common::LogLevel::INFO, 10, 1);
    }
};
[[maybe_unused]] const auto* const service_log = ::testing::AddGlobalTestEnvironment(new ServiceLog);

LogTail serviceLogTail() {
    return LogTail(SERVICE_LOG, [] { Logger::getInstance().flush(); });
}

// Waits between attempts short enough for a test to see many of them; the test of a hung-up
// board keeps the service's own timing.
constexpr LinkTiming QUICK_TIMING{20ms, 80ms, 200ms, 300ms};

// Start and stop cost no fixed waits: neither sleeps, and stop wakes the library's loop or the
// wait between attempts. The bound is generous for a loaded machine under a sanitizer; the waits
// it rules out are the library's second-long pause after a wake-up and, where a test sets them so,
// ten seconds between attempts.
constexpr auto PROMPT = 600ms;

size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

double angleOf(const Event& event) {
    return std::any_cast<WakeupEvent>(event.data).angle;
}

class WakewordDetector : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.isOpen());
        ::setenv("OMBRIX_DEVICE", board_.devicePath().c_str(), 1);
        bus_.start();
        subscription_ = bus_.subscribe(EventType::WAKEUP_DETECTED, [this](const Event& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        });
    }

    void TearDown() override {
        bus_.unsubscribe(subscription_);
        bus_.stop();
        ::unsetenv("OMBRIX_DEVICE");
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    bool waitForEvents(size_t count) {
        return waitUntil([&] { return events().size() >= count; }, 10s);
    }

    EventBus bus_;
    BoardEmulator board_;
    uint32_t subscription_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
};

TEST_F(WakewordDetector, WakeupIsPublishedWithHighPriorityAndPassedToTheCallback) {
    // Declared before the detector, so that it outlives the library thread that fills it.
    std::mutex direct_mutex;
    std::vector<WakeupEvent> direct;
    auto directWakeups = [&] {
        std::lock_guard<std::mutex> lock(direct_mutex);
        return direct;
    };
    WakewordDetectorModule detector(bus_);
    detector.setWakeupCallback([&](const WakeupEvent& wakeup) {
        std::lock_guard<std::mutex> lock(direct_mutex);
        direct.push_back(wakeup);
    });

    const auto before = static_cast<int64_t>(parlen::common::nowMs());
    ASSERT_TRUE(detector.start());
    ASSERT_TRUE(board_.connect(20s));
    ASSERT_TRUE(board_.sendWakeup(230.5, 2));
    ASSERT_TRUE(waitForEvents(1));
    // The event is published before the callback runs.
    ASSERT_TRUE(waitUntil([&] { return !directWakeups().empty(); }, 10s));
    const auto after = static_cast<int64_t>(parlen::common::nowMs());

    const Event event = events()[0];
    EXPECT_EQ(event.priority, EventPriority::HIGH);
    const auto* wakeup = std::any_cast<WakeupEvent>(&event.data);
    ASSERT_NE(wakeup, nullptr);
    EXPECT_DOUBLE_EQ(wakeup->angle, 230.5);
    EXPECT_EQ(wakeup->beam, 2);
    EXPECT_GE(wakeup->timestamp, before);
    EXPECT_LE(wakeup->timestamp, after);

    const auto reported = directWakeups();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_DOUBLE_EQ(reported[0].angle, 230.5);
    EXPECT_EQ(reported[0].beam, 2);
    EXPECT_EQ(reported[0].timestamp, wakeup->timestamp);
}

TEST_F(WakewordDetector, SecondStartWhileRunningIsRefused) {
    WakewordDetectorModule detector(bus_);
    detector.stop();  // never started: nothing happens
    EXPECT_FALSE(detector.isRunning());
    ASSERT_TRUE(detector.start());
    EXPECT_FALSE(detector.start());
    EXPECT_TRUE(detector.isRunning());
    detector.stop();
    EXPECT_FALSE(detector.isRunning());
}

TEST_F(WakewordDetector, StopLeavesTheLibraryAndTheNextStartServesTheLineAgain) {
    const size_t threads_before = threadCount();
    WakewordDetectorModule detector(bus_);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(detector.start());
        ASSERT_TRUE(board_.connect(20s));
        ASSERT_TRUE(board_.sendWakeup(10.0 * round, round));
        ASSERT_TRUE(waitForEvents(static_cast<size_t>(round)));
        detector.stop();
        // The port is closed only when the library call has returned, and the thread is joined.
        EXPECT_TRUE(waitUntil([&] { return board_.hostClosed(); }, 10s));
        // The library thread is joined by stop(); the emulator's own reader may take a moment longer
        // to notice the closed line and end.
        EXPECT_TRUE(waitUntil([&] { return threadCount() == threads_before; }, 5s))
            << threadCount() << " threads, " << threads_before << " before";
    }
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_DOUBLE_EQ(std::any_cast<WakeupEvent>(all[2].data).angle, 30.0);
}

TEST_F(WakewordDetector, UnopenableDeviceLeavesTheDetectorRunningIdle) {
    struct Case {
        const char* configured;  // OMBRIX_DEVICE, or null for unset
        const char* used;
    };
    for (const Case& device : {Case{"/nonexistent/ttyACM9", "/nonexistent/ttyACM9"}, Case{nullptr, "/dev/ttyACM0"}}) {
        SCOPED_TRACE(device.used);
        if (std::filesystem::exists(device.used)) {
            continue;  // a real board is attached; its path cannot fail here
        }
        if (device.configured != nullptr) {
            ::setenv("OMBRIX_DEVICE", device.configured, 1);
        } else {
            ::unsetenv("OMBRIX_DEVICE");
        }
        LogTail log;
        LinkTiming long_waits;
        long_waits.first_retry_delay = 10s;
        long_waits.longest_retry_delay = 10s;
        WakewordDetectorModule detector(bus_, long_waits);
        // Watched from before the start to past the failed open: no device is never a link, not
        // even while the first attempt is in the library to log why (the service's STATUS= and
        // parlen_board_link_up read it).
        std::atomic<bool> watching{true};
        std::atomic<bool> ever_connected{false};
        std::thread watcher([&] {
            while (watching.load()) {
                if (detector.isBoardConnected()) ever_connected.store(true);
            }
        });
        ASSERT_TRUE(detector.start());
        EXPECT_TRUE(log.waitFor(std::string("open port ") + device.used + " failed"));
        watching.store(false);
        watcher.join();
        EXPECT_FALSE(ever_connected.load());
        EXPECT_TRUE(detector.isRunning());
        // Now between attempts, in a wait of ten seconds.
        const auto stopping = Clock::now();
        detector.stop();
        EXPECT_LT(Clock::now() - stopping, PROMPT);
        EXPECT_FALSE(detector.isRunning());
    }
}

TEST_F(WakewordDetector, StartAndStopArePromptWhileTheLinkIsUpAndInThePauseAfterAWakeup) {
    for (const bool after_wakeup : {false, true}) {
        SCOPED_TRACE(after_wakeup ? "in the pause after a wake-up" : "line silent");
        WakewordDetectorModule detector(bus_);
        const auto starting = Clock::now();
        ASSERT_TRUE(detector.start());
        EXPECT_LT(Clock::now() - starting, PROMPT);
        ASSERT_TRUE(board_.connect(20s));
        if (after_wakeup) {
            ASSERT_TRUE(board_.sendWakeup(45, 1));
            ASSERT_TRUE(waitForEvents(1));
        }
        const auto stopping = Clock::now();
        detector.stop();
        EXPECT_LT(Clock::now() - stopping, PROMPT);
    }
}

// A board reset, a re-enumeration or a loose cable: the line hangs up, and the board comes back
// as a new pseudo-terminal behind the same path, the way udev moves a /dev/serial/by-id link.
// With the service's own timing.
TEST_F(WakewordDetector, HungUpBoardIsServedAgainWhenItComesBackOnTheSamePath) {
    const TempDir directory("parlen_board");
    const std::string path = (directory.path() / "board").string();
    ::setenv("OMBRIX_DEVICE", path.c_str(), 1);
    const LogTail log = serviceLogTail();
    auto first = std::make_unique<BoardEmulator>(path);
    ASSERT_TRUE(first->isOpen());
    WakewordDetectorModule detector(bus_);
    ASSERT_TRUE(detector.start());
    ASSERT_TRUE(first->connect(20s));
    ASSERT_TRUE(first->sendWakeup(100, 1));
    ASSERT_TRUE(waitForEvents(1));

    first.reset();  // hangs up and takes its link away
    BoardEmulator second(path);
    ASSERT_TRUE(second.isOpen());
    ASSERT_TRUE(second.connect(20s)) << "the detector did not open the board again";
    ASSERT_TRUE(second.sendWakeup(200, 2));
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_DOUBLE_EQ(angleOf(events()[1]), 200.0);
    EXPECT_EQ(log.count("[WakewordDetector] ⚠️ Board link on " + path + " is down"), 1u) << log.text();
}

TEST_F(WakewordDetector, BoardAbsentAtStartIsServedOnceItAppears) {
    const TempDir directory("parlen_board");
    const std::string path = (directory.path() / "board").string();
    ::setenv("OMBRIX_DEVICE", path.c_str(), 1);
    const LogTail log = serviceLogTail();
    const LogTail library_log;
    WakewordDetectorModule detector(bus_, QUICK_TIMING);
    ASSERT_TRUE(detector.start());
    // Several attempts without a board, summed up rather than logged one by one.
    ASSERT_TRUE(log.waitFor("[WakewordDetector] Board link on " + path + " still down after "));

    EXPECT_FALSE(detector.isBoardConnected());

    BoardEmulator board(path);
    ASSERT_TRUE(board.isOpen());
    ASSERT_TRUE(board.connect(20s));
    ASSERT_TRUE(board.sendWakeup(300, 3));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(detector.isBoardConnected());
    EXPECT_DOUBLE_EQ(angleOf(events()[0]), 300.0);

    EXPECT_EQ(log.count("[WakewordDetector] ⚠️ Board link on " + path + " is down"), 1u) << log.text();
    EXPECT_EQ(log.count("[WakewordDetector] Board device " + path + " appeared at retry "), 1u) << log.text();
    // Only the first attempt entered the library; the others found no device to open.
    EXPECT_EQ(library_log.count("open port " + path + " failed"), 1u);
}

// An unkind board: it resets again and again, once coming back at once on a new line.
TEST_F(WakewordDetector, BoardThatKeepsResettingIsServedAfterEveryReset) {
    const TempDir directory("parlen_board");
    const std::string path = (directory.path() / "board").string();
    ::setenv("OMBRIX_DEVICE", path.c_str(), 1);
    BoardEmulator board(path);
    ASSERT_TRUE(board.isOpen());
    WakewordDetectorModule detector(bus_, QUICK_TIMING);
    ASSERT_TRUE(detector.start());
    const std::chrono::milliseconds downtimes[] = {300ms, 0ms};
    for (size_t round = 0; round <= std::size(downtimes); ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(board.reset(downtimes[round - 1]));
        }
        const double angle = 10.0 * static_cast<double>(round + 1);
        ASSERT_TRUE(board.connect(20s));
        ASSERT_TRUE(board.sendWakeup(angle, 0));
        ASSERT_TRUE(waitForEvents(round + 1));
        EXPECT_DOUBLE_EQ(angleOf(events()[round]), angle);
    }
}

}  // namespace
