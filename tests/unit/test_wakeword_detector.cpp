// The wake-word detector on libombrix, with the board emulator on a pseudo-terminal as the board.

#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "board_emulator.h"
#include "common/event_bus.h"
#include "common/types.h"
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
using parlen::test::OmbrixLogTail;
using parlen::test::waitUntil;
using parlen::wakeword::WakewordDetectorModule;

size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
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

    EventBus& bus_ = EventBus::Instance();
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
        EXPECT_EQ(threadCount(), threads_before);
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
        OmbrixLogTail log;
        WakewordDetectorModule detector(bus_);
        ASSERT_TRUE(detector.start());
        EXPECT_TRUE(log.waitFor(std::string("open port ") + device.used + " failed"));
        EXPECT_TRUE(detector.isRunning());
        detector.stop();
        EXPECT_FALSE(detector.isRunning());
    }
}

}  // namespace
