// The silence monitor, with timeouts of one or two seconds. The monitor looks at the silence
// every 20 ms here, so that each event comes right after its timeout; one test keeps the
// service's poll of a second.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/event_bus.h"
#include "support/wait.h"
#include "wakeword/vad_module.h"

namespace {

using namespace std::chrono_literals;
using parlen::common::Event;
using parlen::common::EventBus;
using parlen::common::EventPriority;
using parlen::common::EventType;
using parlen::test::waitUntil;
using parlen::wakeword::VADModule;
using Clock = std::chrono::steady_clock;

const std::vector<int16_t> LOUD(960, 3000);
const std::vector<int16_t> QUIET(960, 500);

constexpr std::chrono::milliseconds QUICK_POLL{20};

class SilenceMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.start();
        subscription_ = bus_.subscribe(EventType::SILENCE_TIMEOUT, [this](const Event& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            timeouts_.push_back(Clock::now());
            priorities_.push_back(event.priority);
        });
    }

    void TearDown() override {
        bus_.unsubscribe(subscription_);
        bus_.stop();
    }

    std::vector<Clock::time_point> timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }

    // Waits until the monitor has ended by itself and its event has been delivered.
    bool waitForTimeout(VADModule& vad, size_t count) {
        return waitUntil([&] { return !vad.isRunning() && timeouts().size() >= count; }, 15s);
    }

    EventBus bus_;
    uint32_t subscription_ = 0;
    std::mutex mutex_;
    std::vector<Clock::time_point> timeouts_;
    std::vector<EventPriority> priorities_;
};

TEST_F(SilenceMonitor, FiresOnceAfterTheTimeoutStopsAndCountsAgainAfterARestart) {
    VADModule vad(bus_, 1);  // the service's poll
    std::atomic<int> callbacks{0};
    vad.setSilenceTimeoutCallback([&] { ++callbacks; });

    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = Clock::now();
        vad.start();
        EXPECT_TRUE(vad.isRunning());
        ASSERT_TRUE(waitForTimeout(vad, round));
        EXPECT_GE(timeouts().back() - started, 1s);
        EXPECT_EQ(callbacks.load(), static_cast<int>(round));
        vad.stop();  // already stopped by the timeout
    }
    EXPECT_EQ(timeouts().size(), 2u);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(priorities_, (std::vector<EventPriority>{EventPriority::HIGH, EventPriority::HIGH}));
}

TEST_F(SilenceMonitor, LoudAudioKeepsTheTimeoutAwayAndQuietAudioDoesNot) {
    VADModule vad(bus_, 1, QUICK_POLL);
    vad.start();
    const auto until = Clock::now() + 2500ms;
    auto last_loud = Clock::now();
    while (Clock::now() < until) {
        last_loud = Clock::now();
        EXPECT_TRUE(vad.processAudio(LOUD.data(), LOUD.size()));
        std::this_thread::sleep_for(200ms);  // the pace of captured packets, not a wait for a result
    }
    EXPECT_TRUE(timeouts().empty());
    EXPECT_TRUE(vad.isRunning());

    EXPECT_FALSE(vad.processAudio(QUIET.data(), QUIET.size()));
    // Quiet packets keep coming until the monitor gives up.
    EXPECT_TRUE(waitUntil(
        [&] {
            vad.processAudio(QUIET.data(), QUIET.size());
            return !vad.isRunning();
        },
        15s, 100ms));
    ASSERT_TRUE(waitForTimeout(vad, 1));
    EXPECT_GE(timeouts()[0] - last_loud, 1s);
}

TEST_F(SilenceMonitor, ResetPostponesTheTimeout) {
    VADModule vad(bus_, 2, QUICK_POLL);
    vad.start();
    std::this_thread::sleep_for(1200ms);  // the silence before the reset is part of the scenario
    const auto reset_at = Clock::now();
    vad.resetTimeout();
    ASSERT_TRUE(waitForTimeout(vad, 1));
    EXPECT_GE(timeouts()[0] - reset_at, 2s);
}

TEST_F(SilenceMonitor, NewTimeoutTakesEffectWhileRunning) {
    VADModule vad(bus_, 60, QUICK_POLL);
    vad.start();
    vad.setTimeout(1);
    EXPECT_TRUE(waitForTimeout(vad, 1));
}

TEST_F(SilenceMonitor, StopEndsTheCountWithoutAnEvent) {
    VADModule vad(bus_, 1, QUICK_POLL);
    vad.start();
    vad.stop();
    EXPECT_FALSE(vad.isRunning());
    // The next run's event is the only one: the stopped run published none.
    vad.start();
    ASSERT_TRUE(waitForTimeout(vad, 1));
    EXPECT_EQ(timeouts().size(), 1u);
}

TEST_F(SilenceMonitor, DestructionAfterATimeoutJoinsTheFinishedMonitor) {
    auto vad = std::make_unique<VADModule>(bus_, 1, QUICK_POLL);
    vad->start();
    ASSERT_TRUE(waitForTimeout(*vad, 1));
    vad.reset();
}

TEST(VoiceActivity, IsAnRmsLevelAbove1000) {
    EventBus bus;
    VADModule vad(bus, 5);
    EXPECT_FALSE(vad.processAudio(LOUD.data(), LOUD.size())) << "not running";

    struct Case {
        std::vector<int16_t> samples;
        bool active;
    };
    const std::vector<Case> cases = {
        {std::vector<int16_t>(960, 1000), false},
        {std::vector<int16_t>(960, 1001), true},
        {std::vector<int16_t>(960, -1001), true},
        {{2000, 0, 0, 0}, false},  // mean square exactly 1,000,000
        {{2000, 0, 0}, true},
        {{32767, -32768}, true},
        {{}, false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(vad.detectVoiceActivity(test.samples.data(), test.samples.size()), test.active)
            << test.samples.size() << " samples";
    }
}

}  // namespace
