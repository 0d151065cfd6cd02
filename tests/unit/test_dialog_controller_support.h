#pragma once

// Shared by the dialog controller tests: the test log and a watch on it, a peer that reaches
// the controller's modules, and a fixture that runs a real controller with its real modules
// against the stand-ins (local cloud backend on loopback, stand-in robot SDK with its journal).
// Wake-ups are published on the real event bus, as the wake-word detector does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/playback_module.h"
#include "cloud_backend.h"
#include "common/config.h"
#include "common/event_bus.h"
#include "common/logger.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "network/session_manager.h"
#include "robot_journal.h"
#include "service/dialog_controller.h"
#include "sound/sound_files.h"
#include "support/process.h"
#include "support/wait.h"

namespace parlen::service {

// Reaches the parts of a controller that its public operations do not show.
class DialogControllerTestPeer {
public:
    explicit DialogControllerTestPeer(DialogController& controller) : controller_(controller) {}

    common::DialogStateMachine& stateMachine() { return *controller_.state_machine_; }
    network::SessionManager& sessions() { return *controller_.session_manager_; }
    audio::AudioPlaybackModule& playback() { return *controller_.audio_playback_; }
    // The guard no dialog path arms.
    void startPlaybackTimeout(uint32_t timeout_ms) { controller_.startPlaybackTimeout(timeout_ms); }
    // As the playback thread does when the queue has run dry during an answer.
    void startQueueIdleTimer() { controller_.startQueueIdleTimer(); }

private:
    DialogController& controller_;
};

}  // namespace parlen::service

namespace parlen::test {

using namespace std::chrono_literals;
using common::DialogState;

// The process log goes to one file at debug level, so that tests can read what the controller
// logged. Initialised once, before the first controller exists.
inline const std::string& testLogPath() {
    static const TempDir dir("parlen-dialog-log");
    static const std::string path = [] {
        const std::string file = (dir.path() / "controller.log").string();
        common::Logger::getInstance().initialize(false, true, file, common::LogLevel::DEBUG, 64, 2);
        return file;
    }();
    return path;
}

// What was logged from its construction on.
class LogWatch {
public:
    LogWatch() : start_(currentSize()) {}

    std::string text() const {
        common::Logger::getInstance().flush();
        std::ifstream in(testLogPath(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

    size_t count(const std::string& needle) const {
        const std::string all = text();
        size_t found = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) {
            ++found;
        }
        return found;
    }

    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return contains(needle); }, timeout, 10ms);
    }

    // Whether a appears before b.
    bool inOrder(const std::string& a, const std::string& b) const {
        const std::string all = text();
        const size_t first = all.find(a);
        return first != std::string::npos && all.find(b, first + a.size()) != std::string::npos;
    }

private:
    static uint64_t currentSize() {
        common::Logger::getInstance().flush();
        std::error_code error;
        const auto size = std::filesystem::file_size(testLogPath(), error);
        return error ? 0 : size;
    }

    uint64_t start_;
};

// A spoken prompt file in the service's own format, as the playback module plays prompts.
inline void makePrompt(const std::string& path, const std::string& words) {
    ASSERT_TRUE(sim::makeSpeechWav(path, words, 16000, 1)) << "espeak-ng or sox failed";
}

// The spoken answers the local backend's build makes.
inline std::string answerMp3(const std::string& name) {
    const char* binary_dir = std::getenv("PARLEN_BINARY_DIR");
    return std::string(binary_dir != nullptr ? binary_dir : ".") + "/sim/cloud/audio/" + name + ".mp3";
}

// Whether the frame is a client state message carrying this word.
inline bool isClientState(const sim::ReceivedFrame& frame, const std::string& word) {
    return !frame.binary && frame.text.find("\"client_state\"") != std::string::npos &&
           frame.text.find("\"state\":\"" + word + "\"") != std::string::npos;
}

// Collects the end reasons of the sessions the controller's session manager ends.
class SessionEndLog {
public:
    SessionEndLog() : state_(std::make_shared<State>()) {
        auto state = state_;
        id_ = common::EventBus::Instance().subscribe(common::EventType::SESSION_END, [state](const common::Event& event) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto* reason = std::any_cast<std::string>(&event.data);
            state->reasons.push_back(reason != nullptr ? *reason : std::string());
        });
    }
    ~SessionEndLog() { common::EventBus::Instance().unsubscribe(id_); }

    std::vector<std::string> reasons() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->reasons;
    }
    bool waitFor(const std::string& reason, std::chrono::milliseconds timeout) const {
        return waitUntil(
            [&] {
                const auto all = reasons();
                return std::find(all.begin(), all.end(), reason) != all.end();
            },
            timeout);
    }

    SessionEndLog(const SessionEndLog&) = delete;
    SessionEndLog& operator=(const SessionEndLog&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> reasons;
    };
    std::shared_ptr<State> state_;
    uint32_t id_ = 0;
};

// One controller with its real modules, the local backend and the stand-in robot SDK, each test
// in a directory of its own. Wake-ups reach the controller through the event bus; no board is
// attached (the wake-word detector finds no device and idles).
class DialogControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testLogPath();
        ASSERT_FALSE(dir_.empty());
        setenv("NIMBREL_SIM_JOURNAL", journal_path_.c_str(), 1);
        setenv("OMBRIX_DEVICE", (dir_ + "/no-board").c_str(), 1);

        backend_ = std::make_unique<sim::CloudBackend>(sim::CloudBackendOptions{});
        ASSERT_TRUE(backend_->start());
        config_.set("network.websocket.url", backend_->url());
        // Long enough that no test is cut short by silence unless it asks for it.
        config_.set("dialog.silence_timeout_sec", "60");
        session_ends_ = std::make_unique<SessionEndLog>();
    }

    void TearDown() override {
        controller_.reset();
        if (backend_) {
            backend_->stop();
        }
        session_ends_.reset();
    }

    // Creates, initialises and starts the controller and waits for its cloud connection.
    void startController() {
        controller_ = std::make_unique<service::DialogController>(config_);
        peer_ = std::make_unique<service::DialogControllerTestPeer>(*controller_);
        ASSERT_TRUE(controller_->initialize());
        controller_->start();
        ASSERT_TRUE(waitUntil([&] { return backend_->isClientConnected(); }, 10s));
    }

    void wakeUp(double angle = 140.0, int beam = 0) {
        common::WakeupEvent wakeup{angle, beam, static_cast<int64_t>(common::nowMs())};
        common::EventBus::Instance().publish(
            common::Event(common::EventType::WAKEUP_DETECTED, wakeup, common::EventPriority::HIGH));
    }

    void publish(common::EventType type) {
        common::EventBus::Instance().publish(common::Event(type, common::EventPriority::HIGH));
    }

    DialogState state() { return peer_->stateMachine().getCurrentState(); }

    bool waitForState(DialogState wanted, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return state() == wanted; }, timeout);
    }

    // Wakes the robot from IDLE and waits until it listens.
    void wakeToListening() {
        wakeUp();
        ASSERT_TRUE(waitForState(DialogState::LISTENING)) << "state " << peer_->stateMachine().getCurrentStateName();
    }

    // Oldest first.
    std::vector<common::StateTransition> history() {
        auto newest_first = peer_->stateMachine().getTransitionHistory(0);
        return {newest_first.rbegin(), newest_first.rend()};
    }

    // The latest accepted change from one state to another, if any.
    const common::StateTransition* findTransition(const std::vector<common::StateTransition>& all, DialogState from,
                                                 DialogState to) {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->from == from && it->to == to) {
                return &*it;
            }
        }
        return nullptr;
    }

    bool hasTransition(DialogState from, DialogState to, const std::string& reason) {
        const auto all = history();
        return std::any_of(all.begin(), all.end(), [&](const common::StateTransition& change) {
            return change.from == from && change.to == to && change.reason == reason;
        });
    }

    // Client states ("speaking", "speak_finish") the backend received.
    size_t clientStatesReceived(const std::string& word) {
        const auto frames = backend_->frames();
        return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const sim::ReceivedFrame& frame) {
            return isClientState(frame, word);
        }));
    }

    bool waitForClientState(const std::string& word, std::chrono::milliseconds timeout) {
        return backend_->waitForFrame([&](const sim::ReceivedFrame& frame) { return isClientState(frame, word); },
                                      timeout);
    }

    // True once the bus has delivered every HIGH priority event published before the call (wakeUp
    // and publish send HIGH): the session end it publishes is NORMAL, so the bus delivers it after
    // them, and the session-end log sees it.
    bool waitForBusDelivered(std::chrono::milliseconds timeout = 2s) {
        const std::string reason = "barrier-" + std::to_string(++barriers_);
        common::EventBus::Instance().publish(
            common::Event(common::EventType::SESSION_END, reason, common::EventPriority::NORMAL));
        return session_ends_->waitFor(reason, timeout);
    }

    // Light styles the robot was given, in order.
    std::vector<int> lightStyles() {
        std::vector<int> styles;
        for (const auto& call : sim::RobotJournal(journal_path_).calls("RPS::setLightStyle")) {
            styles.push_back(call["args"]["style"].get<int>());
        }
        return styles;
    }

    TempDir temp_dir_{"parlen-dialog"};
    std::string dir_ = temp_dir_.path().string();
    std::string journal_path_ = dir_ + "/robot-journal.jsonl";
    common::Config config_;
    std::unique_ptr<sim::CloudBackend> backend_;
    std::unique_ptr<SessionEndLog> session_ends_;
    std::unique_ptr<service::DialogController> controller_;
    std::unique_ptr<service::DialogControllerTestPeer> peer_;
    int barriers_ = 0;
};

}  // namespace parlen::test
