// The dialog controller on its own executor thread, with inputs arriving from several threads at
// once as the modules' threads deliver them: a whole turn, a stop while everything is busy, and
// destruction while timers wait and the event bus still delivers. Run under ThreadSanitizer and
// AddressSanitizer, where a race with the executor or a late call into a destroyed controller
// shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using common::DialogState;
using common::EventType;
using Mode = service::Executor::Mode;

TEST(DialogControllerThreads, AWholeTurnOnTheExecutorThread) {
    ControllerHarness h(Mode::THREAD);
    h.startController();
    h.detector->fire(common::WakeupEvent{230.0, 1, 0});
    ASSERT_TRUE(waitUntil([&] { return h.state() == DialogState::LISTENING; }, 5s));

    h.receiveTts("start");
    ASSERT_TRUE(waitUntil([&] { return h.state() == DialogState::PLAYING_TTS; }, 5s));
    h.receiveAudio({1, 2, 3});
    ASSERT_TRUE(waitUntil([&] { return h.playback->queued() == 1; }, 5s));
    std::thread playback_thread([&] { h.playback->finishOne(); });
    playback_thread.join();
    // The idle timer (500 ms) ends the answer.
    ASSERT_TRUE(waitUntil([&] { return h.state() == DialogState::LISTENING; }, 5s));
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    const auto calls = h.calls.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "robot.executeMotion(x=0 y=0 yaw=30 1500ms)");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), ControllerHarness::clientState("speak_finish")), 1);
}

TEST(DialogControllerThreads, StopIsPromptAndFinalWhileInputsArriveFromEveryThread) {
    ControllerHarness h(Mode::THREAD);
    h.startController();
    h.toListening();
    std::atomic<bool> feeding{true};
    std::vector<std::thread> inputs;
    inputs.emplace_back([&] {  // the capture thread
        while (feeding) {
            common::AudioPacket packet;
            packet.data.assign(1920, 1);
            h.capture->deliver(packet);
            std::this_thread::sleep_for(1ms);
        }
    });
    inputs.emplace_back([&] {  // the network thread: answers opening, frames, commands
        for (int i = 0; feeding; ++i) {
            common::NetworkMessage message;
            message.type = i % 3 == 2 ? common::MessageType::CONTROL : common::MessageType::TTS;
            message.state = i % 3 == 0 ? "start" : "";
            message.text = i % 3 == 2 ? "wave" : "";
            message.audio_data = i % 3 == 1 ? std::vector<uint8_t>{1, 2} : std::vector<uint8_t>{};
            h.network->receive(message);
            std::this_thread::sleep_for(2ms);
        }
    });
    inputs.emplace_back([&] {  // the detector's thread: wake-ups
        for (int i = 0; feeding; ++i) {
            h.detector->fire(common::WakeupEvent{static_cast<double>(i % 360), 0, 0});
            std::this_thread::sleep_for(7ms);
        }
    });
    inputs.emplace_back([&] {  // the network thread again: the backend's interrupts
        while (feeding) {
            common::NetworkMessage message;
            message.type = common::MessageType::INTERRUPT;
            h.network->receive(message);
            std::this_thread::sleep_for(11ms);
        }
    });
    inputs.emplace_back([&] {  // the playback thread
        while (feeding) {
            h.playback->finishOne();
            std::this_thread::sleep_for(3ms);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return h.calls.size() > 50; }, 10s));

    // The executor's part is bounded by 100 ms (the step it runs now); the rest are the fakes'
    // stops. The bound is for a loaded two-core machine under ThreadSanitizer, and still fails a
    // stop that drains inputs which keep coming, or waits out the silence time-out (5 s).
    const auto started = std::chrono::steady_clock::now();
    h.controller->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Nothing of the dialog runs after stop, though the inputs keep coming for a while.
    const size_t after_stop = h.calls.size();
    std::this_thread::sleep_for(150ms);
    feeding = false;
    for (auto& thread : inputs) {
        thread.join();
    }
    EXPECT_EQ(h.calls.size(), after_stop);
    EXPECT_FALSE(h.controller->isRunning());
}

TEST(DialogControllerThreads, DestroyedWhileTimersWaitAndTheBusStillDelivers) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ControllerHarness h(Mode::THREAD);
        // An idle time far past the bound below, like the answer's guard (8 s), so that waiting
        // either out shows however loaded the machine.
        h.settings.answer.idle_timeout = 60s;
        h.startController();
        switch (round % 3) {
            case 0:  // the return to LISTENING waits
                h.wakeUp();
                break;
            case 1:  // the answer's guard and idle timer wait
                h.toListening();
                h.receiveTts("start");
                h.receiveAudio({1});
                ASSERT_TRUE(waitUntil([&] { return h.playback->queued() == 1; }, 5s));
                h.playback->finishOne();
                break;
            case 2:  // the return to LISTENING after a command waits
                h.toListening();
                h.receiveControl("wave");
                break;
        }
        for (int i = 0; i < 3; ++i) {
            h.detector->fire(common::WakeupEvent{50.0, 0, 0});
        }
        const auto started = std::chrono::steady_clock::now();
        h.peer.reset();
        h.controller.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no timer is waited out";
    }
}

}  // namespace
}  // namespace parlen::test
