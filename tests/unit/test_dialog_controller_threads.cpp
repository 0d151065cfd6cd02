// Stopping and destroying the dialog controller while its short threads sleep (delayed
// transitions, the queue idle timer, the playback timeout) and while the event bus is still
// delivering to it. Run under ThreadSanitizer and AddressSanitizer: a thread that outlived the
// controller, or a race with its destruction, is reported there; here every thread the controller
// started must have ended by the time its destructor returns, and nothing of it may run afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "downlink_messages.h"
#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using common::DialogState;

// Lines that only the controller's own threads and handlers write.
const std::vector<std::string> CONTROLLER_LINES = {"[State]", "[DIAG]", "[Queue Idle Timer]", "[Timeout]", "[Event]"};

class DialogControllerThreadsTest : public DialogControllerFixture {
protected:
    // Destroys the controller and checks that nothing of it runs afterwards.
    void destroyController() {
        peer_.reset();
        controller_.reset();
        LogWatch after;
        // Waiting for what must not come: a bounded look for any late line.
        const bool late = waitUntil(
            [&] {
                const std::string text = after.text();
                for (const auto& tag : CONTROLLER_LINES) {
                    if (text.find(tag) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            300ms);
        EXPECT_FALSE(late) << after.text();
    }
};

TEST_F(DialogControllerThreadsTest, DestroyedWhileTheListeningTransitionSleeps) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startController();
        LogWatch log;
        wakeUp();
        ASSERT_TRUE(log.waitFor("[State] >>> Scheduling transition from AWAKENED to LISTENING <<<", 5s));
        destroyController();
        // Every delayed thread that started has ended, one way or the other, before the
        // destructor returned.
        EXPECT_EQ(log.count("[DIAG] Delayed thread started, sleeping 10ms"),
                  log.count("[DIAG] Delayed thread skipped: shutdown_requested=true") +
                      log.count("[State] Executing delayed transition to LISTENING"));
    }
}

TEST_F(DialogControllerThreadsTest, StoppedWhileTheReturnAfterACommandSleeps) {
    int skipped = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startController();
        wakeToListening();
        ASSERT_TRUE(backend_->sendText(sim::controlMessage("stop")));
        ASSERT_TRUE(waitForState(DialogState::EXECUTING_CONTROL));

        controller_->stop();
        const DialogState after_stop = state();
        if (after_stop == DialogState::EXECUTING_CONTROL) {
            ++skipped;
        }
        // The thread has ended with stop: the state does not change any more.
        EXPECT_FALSE(waitUntil([&] { return state() != after_stop; }, 250ms));
        destroyController();
    }
    EXPECT_GT(skipped, 0) << "stop never came before the 100 ms return to LISTENING";
}

TEST_F(DialogControllerThreadsTest, DestroyedWhileAnInterruptionRestarts) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startController();
        wakeToListening();
        ASSERT_TRUE(backend_->sendText(sim::ttsMessage("start")));
        ASSERT_TRUE(waitForState(DialogState::PLAYING_TTS));
        LogWatch log;
        wakeUp();
        ASSERT_TRUE(log.waitFor("[State] >>> Scheduling transition from INTERRUPTED to AWAKENED <<<", 5s));
        destroyController();
    }
}

TEST_F(DialogControllerThreadsTest, DestroyedWhileTheQueueIdleTimerPolls) {
    startController();
    LogWatch log;
    peer_->startQueueIdleTimer();
    ASSERT_TRUE(log.waitFor("[Queue Idle Timer] ⏰ Timer thread started, waiting 500ms...", 2s));

    destroyController();

    EXPECT_TRUE(log.contains("[Queue Idle Timer] ❌ Timer was cancelled before timeout"));
    EXPECT_FALSE(log.contains("[Queue Idle Timer] ⏰ Timer expired"));
}

TEST_F(DialogControllerThreadsTest, DestroyedWhileThePlaybackTimeoutSleeps) {
    startController();
    LogWatch log;
    peer_->startPlaybackTimeout(300);
    // Arming again replaces the first guard; its thread is joined, not left behind.
    peer_->startPlaybackTimeout(200);
    EXPECT_EQ(log.count("[Timeout] Playback timeout cancelled before triggering"), 1u);

    destroyController();

    EXPECT_EQ(log.count("[Timeout] Playback timeout cancelled before triggering"), 2u);
    EXPECT_FALSE(log.contains("[Timeout] ⚠️ TTS playback timeout!"));
}

TEST_F(DialogControllerThreadsTest, DestroyedWhileTheEventBusStillDelivers) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        startController();
        LogWatch log;
        for (int i = 0; i < 3; ++i) {
            wakeUp(230.0);
        }
        if (round % 2 == 1) {
            ASSERT_TRUE(log.waitFor("[Event] Wakeup detected!", 5s));
        }
        destroyController();
    }
    // The subscriptions are gone with the controller.
    LogWatch log;
    wakeUp();
    publish(common::EventType::SILENCE_TIMEOUT);
    ASSERT_TRUE(waitForBusDelivered());
    EXPECT_FALSE(log.contains("[Event]"));
}

}  // namespace
}  // namespace parlen::test
