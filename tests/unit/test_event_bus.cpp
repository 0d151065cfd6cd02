/*
 * Exercises an event bus along its two delivery paths. An event given to publish waits in a queue
 * until the worker launched by start takes it, so those tests poll with a time limit before they
 * check results. With publishSync the subscribers have run by the time the call returns, so those
 * tests need neither start nor a wait. The remaining cases check the typed payload an event
 * carries, the printed names of event types and the default values of the plain records.
 */
#include "common/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/types.h"
#include "support/wait.h"

using namespace parlen::common;
using parlen::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Each test has a bus of its own; its destructor stops the worker.
class EventBusTest : public ::testing::Test {
protected:
    EventBus bus;
    std::vector<uint32_t> ids;
};

}  // namespace

// The first event holds the worker inside its callback while three more queue up behind it, so the
// delivery order afterwards depends on the queue's ordering and not on how quickly the worker
// wakes.
TEST_F(EventBusTest, DeliversHighestPriorityFirstThenInConstructionOrder) {
    std::mutex mutex;
    std::vector<std::string> delivered;
    std::atomic<bool> release{false};
    ids.push_back(bus.subscribe(EventType::SESSION_START, [&](const Event& e) {
        if (e.source == "blocker") {
            // Waits before taking the mutex, so the lock is held just for the append. The 5 s
            // limit lets the worker go on even if release is never set.
            waitUntil([&] { return release.load(); }, 5s);
        }
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(e.source);
    }));
    bus.start();

    Event blocker(EventType::SESSION_START, EventPriority::NORMAL);
    blocker.source = "blocker";
    bus.publish(blocker);
    // An empty queue means the worker has taken the blocker. Without this wait the HIGH event
    // could join the blocker in the queue and be delivered ahead of it.
    ASSERT_TRUE(waitUntil([&] { return bus.getQueueSize() == 0; }, 2s));

    // Construction order is the tie-break under test: this event is built before the other NORMAL
    // one but published after it, so a plain first-in, first-out queue would fail the final
    // comparison.
    Event earlier(EventType::SESSION_START, EventPriority::NORMAL);
    earlier.source = "normal-constructed-first";
    Event later(EventType::SESSION_START, EventPriority::NORMAL);
    later.source = "normal-constructed-second";
    Event urgent(EventType::SESSION_START, EventPriority::HIGH);
    urgent.source = "high";
    // Published out of construction order while the worker is busy.
    bus.publish(later);
    bus.publish(earlier);
    bus.publish(urgent);
    release = true;

    // Four counts the blocker's own entry, which is appended after release. The lock is taken anew
    // for each poll, so the worker can append between polls.
    ASSERT_TRUE(waitUntil([&] { std::lock_guard<std::mutex> l(mutex); return delivered.size() == 4; }, 5s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(delivered, (std::vector<std::string>{"blocker", "high", "normal-constructed-first",
                                                   "normal-constructed-second"}));
}

TEST_F(EventBusTest, WakeupPayloadIsExtractedByItsExactType) {
    WakeupEvent wakeup{230.5, 3, 1700000000123};
    Event event(EventType::WAKEUP_DETECTED, wakeup, EventPriority::HIGH);
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, which lets
    // the test check both the match here and the mismatch with int below.
    const auto* extracted = std::any_cast<WakeupEvent>(&event.data);
    ASSERT_NE(extracted, nullptr);
    EXPECT_DOUBLE_EQ(extracted->angle, 230.5);
    EXPECT_EQ(extracted->beam, 3);
    EXPECT_EQ(extracted->timestamp, 1700000000123);
    EXPECT_EQ(std::any_cast<int>(&event.data), nullptr);
}

TEST_F(EventBusTest, SubscriptionsAreIndependentAndSyncDeliveryCountsSubscribers) {
    std::atomic<int> calls{0};
    // One call with a list makes one subscription per type, with consecutive ids in list order, so
    // three[1] belongs to ROBOT_MOTION_START.
    const auto three = bus.subscribe({EventType::SESSION_END, EventType::ROBOT_MOTION_START, EventType::ROBOT_MOTION_END},
                                     [&](const Event&) { ++calls; });
    ids.insert(ids.end(), three.begin(), three.end());
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1], three[0] + 1);
    EXPECT_EQ(three[2], three[1] + 1);

    // Removing the middle id must leave its neighbours in place: of the three events published
    // next, the first and third reach the callback, giving 2.
    bus.unsubscribe(three[1]);
    bus.publishSync(Event(EventType::SESSION_END, EventPriority::NORMAL));
    bus.publishSync(Event(EventType::ROBOT_MOTION_START, EventPriority::NORMAL));
    bus.publishSync(Event(EventType::ROBOT_MOTION_END, EventPriority::NORMAL));
    EXPECT_EQ(calls.load(), 2);
    // Another bus shares nothing with this one.
    EventBus other;
    other.publishSync(Event(EventType::SESSION_END, EventPriority::NORMAL));
    EXPECT_EQ(calls.load(), 2);

    testing::internal::CaptureStdout();
    // The log tells two empty cases apart: a type whose last subscriber has left reports 0
    // subscribers, while a type that never had one on this bus reports NO subscribers.
    bus.publishSync(Event(EventType::ROBOT_MOTION_START, EventPriority::NORMAL));
    bus.publishSync(Event(EventType::WAKEUP_DETECTED, EventPriority::NORMAL));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[EventBus] publishSync: ROBOT_MOTION_START, 0 subscribers found"), std::string::npos) << out;
    EXPECT_NE(out.find("[EventBus] publishSync: WAKEUP_DETECTED, NO subscribers found!"), std::string::npos) << out;
}

TEST_F(EventBusTest, StoppedBusKeepsQueuedEventsUndelivered) {
    std::atomic<int> calls{0};
    ids.push_back(bus.subscribe(EventType::SESSION_END, [&](const Event&) { ++calls; }));
    // Both start and stop are called twice to show that a repeated call is harmless. After stop,
    // publish still accepts events, but they stay queued until clearQueue drops them.
    bus.start();
    bus.start();
    bus.stop();
    bus.stop();
    bus.publish(Event(EventType::SESSION_END, EventPriority::HIGH));
    bus.publish(Event(EventType::SESSION_END, EventPriority::HIGH));
    EXPECT_EQ(bus.getQueueSize(), 2u);
    EXPECT_EQ(calls.load(), 0);
    bus.clearQueue();
    EXPECT_EQ(bus.getQueueSize(), 0u);
}

TEST_F(EventBusTest, ThrowingSubscriberDoesNotStopTheWorker) {
    std::atomic<int> after_throw{0};
    ids.push_back(bus.subscribe(EventType::WAKEUP_DETECTED, [](const Event&) { throw std::runtime_error("boom"); }));
    ids.push_back(bus.subscribe(EventType::WAKEUP_DETECTED, [&](const Event&) { ++after_throw; }));
    bus.start();
    testing::internal::CaptureStderr();
    // Two events are needed: the second can be delivered only if the worker outlived the first
    // exception. A count of 2 also shows that the other subscriber of the same event still ran
    // each time.
    bus.publish(Event(EventType::WAKEUP_DETECTED, EventPriority::HIGH));
    bus.publish(Event(EventType::WAKEUP_DETECTED, EventPriority::HIGH));
    // Kept in a variable and not asserted here, because an early return would leave stderr
    // captured.
    const bool both = waitUntil([&] { return after_throw.load() == 2; }, 5s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(both);
    EXPECT_TRUE(bus.isRunning());
    EXPECT_NE(err.find("WAKEUP_DETECTED"), std::string::npos) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST_F(EventBusTest, CallbackMayUnsubscribeItselfDuringDelivery) {
    std::atomic<int> calls{0};
    // Declared before the subscription because the callback captures it by reference. It holds the
    // real id by the time the first event is published.
    uint32_t self = 0;
    self = bus.subscribe(EventType::SESSION_START, [&](const Event&) {
        ++calls;
        // Calls back into the bus in the middle of a delivery, so the bus must allow re-entry
        // here. The second publish then finds no subscriber and the count stays at 1.
        bus.unsubscribe(self);
    });
    ids.push_back(self);
    bus.publishSync(Event(EventType::SESSION_START, EventPriority::NORMAL));
    bus.publishSync(Event(EventType::SESSION_START, EventPriority::NORMAL));
    EXPECT_EQ(calls.load(), 1);
}

TEST(EventTypeNames, NamesAndUnknown) {
    EXPECT_EQ(EventBus::eventTypeToString(EventType::WAKEUP_DETECTED), "WAKEUP_DETECTED");
    EXPECT_EQ(EventBus::eventTypeToString(EventType::ROBOT_MOTION_END), "ROBOT_MOTION_END");
    // A value cast from a number that matches no named type must still give a printable name.
    EXPECT_EQ(EventBus::eventTypeToString(static_cast<EventType>(5)), "UNKNOWN");
}

TEST(Records, DefaultsAreZeroAndEmpty) {
    AudioPacket packet;
    EXPECT_TRUE(packet.data.empty());
    EXPECT_EQ(packet.sequence + packet.timestamp + packet.sample_rate + packet.channels, 0u);
    NetworkMessage message;
    EXPECT_EQ(message.type, MessageType::AUDIO);
    EXPECT_TRUE(message.session_id.empty() && message.audio_data.empty() && message.text.empty() && message.state.empty());
    EXPECT_EQ(message.timestamp, 0u);
}
