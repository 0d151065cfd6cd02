#pragma once

// Shared by the dialog controller's tests: fakes of the modules behind their interfaces, which
// write every command they receive into one ordered call log (queries such as isPlaying are not
// logged; captured audio and uploads are counted apart), and a harness that runs one controller on
// them with a manual executor, so that tests post inputs, run what is ready and move virtual time.
// Fakes are safe to call from any thread: the threaded tests drive them from several.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_bus.h"
#include "common/interfaces.h"
#include "common/logger.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "network/session_manager.h"
#include "service/dialog_controller.h"
#include "service/executor.h"
#include "support/process.h"
#include "support/wait.h"

namespace parlen::service {

// Reaches the parts of a controller that its public operations do not show.
class DialogControllerTestPeer {
public:
    explicit DialogControllerTestPeer(DialogController& controller) : controller_(controller) {}

    common::DialogStateMachine& stateMachine() { return controller_.state_machine_; }
    network::SessionManager& sessions() { return controller_.session_manager_; }
    uint64_t cachedPackets() { return controller_.audio_cache_.size(); }

private:
    DialogController& controller_;
};

}  // namespace parlen::service

namespace parlen::test {

using namespace std::chrono_literals;
using common::DialogState;

// Every command the fakes receive, in order, as "module.operation(arguments)".
class CallLog {
public:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // What was logged since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> taken(calls_.begin() + static_cast<std::ptrdiff_t>(taken_), calls_.end());
        taken_ = calls_.size();
        return taken;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    size_t taken_ = 0;
};

inline std::string priorityName(common::PlaybackPriority priority) {
    return priority == common::PlaybackPriority::HIGH ? "HIGH" : "NORMAL";
}

class FakeCapture : public common::IAudioCapture {
public:
    explicit FakeCapture(CallLog& log) : log_(log) {}
    bool start() override {
        log_.add("capture.start");
        capturing_ = true;
        return start_result;
    }
    void stop() override {
        log_.add("capture.stop");
        capturing_ = false;
    }
    bool isCapturing() const override { return capturing_; }
    void setAudioCallback(AudioCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
    }
    // As the capture thread does with every packet.
    void deliver(const common::AudioPacket& packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callback_) {
            callback_(packet);
        }
    }
    bool hasCallback() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(callback_);
    }

    std::atomic<bool> start_result{true};

private:
    CallLog& log_;
    std::atomic<bool> capturing_{false};
    std::mutex mutex_;
    AudioCallback callback_;
};

// encode gives one byte per 100 samples; it fails for no samples, as Opus does, or when told to.
class FakeProcessor : public common::IAudioProcessor {
public:
    explicit FakeProcessor(CallLog& log) : log_(log) {}
    bool initialize() override {
        log_.add("processor.initialize");
        return initialize_result;
    }
    bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& encoded) override {
        ++encoded_packets;
        if (pcm.empty() || fail_encoding) {
            return false;
        }
        encoded.assign(pcm.size() / 100 + 1, 0x42);
        std::lock_guard<std::mutex> lock(mutex_);
        encoded_pcm_.push_back(pcm);
        return true;
    }
    // The samples of every packet encoded, in order.
    std::vector<std::vector<int16_t>> encodedPcm() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return encoded_pcm_;
    }

    std::atomic<bool> initialize_result{true};
    std::atomic<bool> fail_encoding{false};
    std::atomic<int> encoded_packets{0};

private:
    CallLog& log_;
    mutable std::mutex mutex_;
    std::vector<std::vector<int16_t>> encoded_pcm_;
};

// A queue of tasks: the first one "plays" until the test finishes it; isPlaying while any is there.
class FakePlayback : public common::IAudioPlayback {
public:
    explicit FakePlayback(CallLog& log) : log_(log) {}
    uint64_t play(const std::vector<int16_t>& samples, common::PlaybackPriority priority) override {
        log_.add("playback.play(" + std::to_string(samples.size()) + " samples, " + priorityName(priority) + ")");
        if (fail_play) {
            return 0;
        }
        return enqueue(samples);
    }
    bool playFile(const std::string& path, common::PlaybackPriority priority) override {
        log_.add("playback.playFile(" + path + ", " + priorityName(priority) + ")");
        enqueue({});
        return true;
    }
    // Cuts the playing task short, without its completion.
    void stop() override {
        log_.add("playback.stop");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tasks_.empty()) {
            tasks_.pop_front();
        }
    }
    // The playing task goes on.
    void clearQueue() override {
        log_.add("playback.clearQueue");
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.size() > 1) {
            tasks_.resize(1);
        }
    }
    bool isPlaying() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !tasks_.empty();
    }
    void setVolume(float) override {}
    void setPlaybackCompleteCallback(CompleteCallback callback) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callback_ = std::move(callback);
    }
    uint64_t playedOutAtMs() const override { return played_out_at_ms; }

    // The playing task played to its end: its completion is reported, as the playback thread
    // does. False when nothing played.
    bool finishOne() {
        const uint64_t id = finishOneUnreported();
        if (id == 0) {
            return false;
        }
        report(id);
        return true;
    }
    // The playing task ends, but its completion is still on its way from the playback thread
    // until report(); 0 when nothing played.
    uint64_t finishOneUnreported() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) {
            return 0;
        }
        const uint64_t id = tasks_.front().id;
        heard_.insert(heard_.end(), tasks_.front().samples.begin(), tasks_.front().samples.end());
        tasks_.pop_front();
        return id;
    }
    // heard false: the task was given up, as when the speaker failed or is away.
    void report(uint64_t id, bool heard = true) {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (callback_) {
            callback_(id, heard);
        }
    }
    size_t queued() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }
    // The samples of the playing task; 0 when none plays.
    size_t playingSamples() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.empty() ? 0 : tasks_.front().samples.size();
    }
    // The samples of every task that played to its end, in order.
    std::vector<int16_t> heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    bool hasCallback() {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        return static_cast<bool>(callback_);
    }

    std::atomic<bool> fail_play{false};
    // What playedOutAtMs reports; the test moves it as it finishes tasks.
    std::atomic<uint64_t> played_out_at_ms{0};

private:
    struct Task {
        uint64_t id;
        std::vector<int16_t> samples;
    };

    uint64_t enqueue(std::vector<int16_t> samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back({next_id_, std::move(samples)});
        return next_id_++;
    }

    CallLog& log_;
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    std::vector<int16_t> heard_;
    uint64_t next_id_ = 1;
    std::mutex callback_mutex_;
    CompleteCallback callback_;
};

class FakeWakewordDetector : public common::IWakewordDetector {
public:
    explicit FakeWakewordDetector(CallLog& log) : log_(log) {}
    bool start() override {
        log_.add("detector.start");
        return true;
    }
    void stop() override { log_.add("detector.stop"); }
    bool isRunning() const override { return false; }
    void setWakeupCallback(WakeupCallback callback) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callback_ = std::move(callback);
    }
    // As the detector's thread reports a wake word.
    void fire(const common::WakeupEvent& wakeup) {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (callback_) {
            callback_(wakeup);
        }
    }
    bool isBoardConnected() const override { return false; }
    uint64_t boardLinkLosses() const override { return 0; }

private:
    CallLog& log_;
    std::mutex callback_mutex_;
    WakeupCallback callback_;
};

// Texts sent are logged; uploads are kept apart.
class FakeNetworkClient : public common::INetworkClient {
public:
    explicit FakeNetworkClient(CallLog& log) : log_(log) {}
    bool connect(const std::string& url) override {
        log_.add("network.connect(" + url + ")");
        return connect_result;
    }
    void disconnect() override { log_.add("network.disconnect"); }
    bool isConnected() const override { return false; }
    bool sendMessage(const common::NetworkMessage& message) override {
        if (!takes_sends) {
            return false;  // dropped, as by a link that is down
        }
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.push_back(message);
        return true;
    }
    void setMessageCallback(MessageCallback callback) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callback_ = std::move(callback);
    }
    void setConnectionCallback(ConnectionCallback callback) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        connection_callback_ = std::move(callback);
    }
    // A client state is logged as "network.clientState(<state>)", any other text as it is.
    bool sendText(const std::string& text) override {
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("type", "") == "client_state") {
            log_.add("network.clientState(" + json.value("state", "") + ")");
        } else {
            log_.add("network.sendText(" + text + ")");
        }
        return true;
    }
    void setDialogMode(network::DialogMode mode) override { mode_ = mode; }
    network::DialogMode getDialogMode() const override { return mode_; }
    uint64_t droppedMessagesTotal() const override { return 0; }
    uint64_t malformedMessages() const override { return 0; }

    // As the network thread does with every received frame.
    void receive(const common::NetworkMessage& message) {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (callback_) {
            callback_(message);
        }
    }
    // As the network thread reports a link that opens or ends.
    void reportLink(bool up) {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (connection_callback_) {
            connection_callback_(up);
        }
    }
    std::vector<common::NetworkMessage> uploads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return uploads_;
    }
    bool hasCallback() {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        return static_cast<bool>(callback_);
    }

    std::atomic<bool> connect_result{true};
    std::atomic<bool> takes_sends{true};

private:
    CallLog& log_;
    std::atomic<network::DialogMode> mode_{network::DialogMode::MULTI_TURN};
    std::mutex mutex_;
    std::vector<common::NetworkMessage> uploads_;
    std::mutex callback_mutex_;
    MessageCallback callback_;
    ConnectionCallback connection_callback_;
};

class FakeRobot : public common::IRobotController {
public:
    explicit FakeRobot(CallLog& log) : log_(log) {}
    bool initialize(const std::string& motion_host, const std::string& perception_host) override {
        log_.add("robot.initialize(" + motion_host + ", " + perception_host + ")");
        return initialize_result;
    }
    bool executeMotion(const common::MotionCommand& command) override {
        std::ostringstream text;
        text << "robot.executeMotion(x=" << command.x << " y=" << command.y << " yaw=" << command.yaw << " "
             << command.duration_ms << "ms)";
        log_.add(text.str());
        return true;
    }
    bool executeAction(const std::string& action) override {
        log_.add("robot.executeAction(" + action + ")");
        return true;
    }
    void setEmoji(int style) override { log_.add("robot.setEmoji(" + std::to_string(style) + ")"); }
    bool navigateToLocation(const std::string& destination) override {
        log_.add("robot.navigateToLocation(" + destination + ")");
        return navigation_result;
    }
    void shutdown() override { log_.add("robot.shutdown"); }

    std::atomic<bool> initialize_result{true};
    std::atomic<bool> navigation_result{true};

private:
    CallLog& log_;
};

// Decodes a piece into 10 samples per byte. A piece whose first byte is GARBAGE does not decode; one
// whose first byte is HELD yields nothing until the decoder is finished (a frame cut at the end of
// a piece, completed by nothing).
class FakeAnswerDecoder : public common::IAnswerDecoder {
public:
    static constexpr uint8_t GARBAGE = 0xEE;
    static constexpr uint8_t HELD = 0xAA;

    bool feed(const std::vector<uint8_t>& data, std::vector<int16_t>& pcm) override {
        pcm.clear();
        if (!data.empty() && data.front() == GARBAGE) {
            return false;
        }
        if (!data.empty() && data.front() == HELD) {
            held_ += data.size() * 10;
            return true;
        }
        pcm.assign(data.size() * 10, 100);
        return true;
    }
    std::vector<int16_t> finish() override {
        std::vector<int16_t> rest(held_, 100);
        held_ = 0;
        return rest;
    }

private:
    size_t held_ = 0;
};

// The test log: one file at debug level, so that a test can read the warnings that are the only
// outcome of a refusal. Initialised once, before the first controller exists.
inline const std::string& testLogPath() {
    static const TempDir dir("parlen-controller-log");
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

private:
    static uint64_t currentSize() {
        common::Logger::getInstance().flush();
        std::error_code error;
        const auto size = std::filesystem::file_size(testLogPath(), error);
        return error ? 0 : size;
    }

    uint64_t start_;
};

// One controller on fakes. With a manual executor (the default) every input is delivered and
// everything it causes run before the call returns, and time moves only with advance().
class ControllerHarness {
public:
    explicit ControllerHarness(service::Executor::Mode mode = service::Executor::Mode::MANUAL)
        : executor(std::make_shared<service::Executor>(mode)) {
        testLogPath();
        settings.backend_url = "ws://backend.test/dialog";
        settings.robot_motion_host = "motion.test";
        settings.robot_perception_host = "perception.test";
        // The silence count has tests of its own (which set it back to its default); the others
        // wait in LISTENING longer than its five seconds.
        settings.silence_timeout = 3600s;
    }

    ~ControllerHarness() {
        peer.reset();
        controller.reset();
        bus.stop();
    }

    // Builds the controller on fresh fakes with the settings as set so far.
    void build() {
        service::DialogModules modules;
        auto make = [&](auto& raw, auto owned) {
            raw = owned.get();
            return owned;
        };
        modules.capture = make(capture, std::make_unique<FakeCapture>(calls));
        modules.processor = make(processor, std::make_unique<FakeProcessor>(calls));
        modules.playback = make(playback, std::make_unique<FakePlayback>(calls));
        modules.wakeword_detector = make(detector, std::make_unique<FakeWakewordDetector>(calls));
        modules.network = make(network, std::make_unique<FakeNetworkClient>(calls));
        modules.robot = make(robot, std::make_unique<FakeRobot>(calls));
        modules.open_answer_decoder = [this]() -> std::unique_ptr<common::IAnswerDecoder> {
            calls.add("decoder.open");
            if (answer_decoder) {
                return answer_decoder();
            }
            return std::make_unique<FakeAnswerDecoder>();
        };
        modules.metrics = metrics;
        modules.turn_record_sink = [this](const service::TurnRecord& record) { turn_records.push_back(record); };
        modules.state_record_sink = [this](const service::StateRecord& record) {
            state_records.push_back(common::DialogStateMachine::stateToString(record.from) + " -> " +
                                    common::DialogStateMachine::stateToString(record.to) + " (" + record.reason + ")");
        };
        controller = std::make_unique<service::DialogController>(settings, bus, std::move(modules), executor);
        peer = std::make_unique<service::DialogControllerTestPeer>(*controller);
        peer->sessions().setSessionStartCallback([this](const std::string& id) { calls.add("session.start(" + id + ")"); });
        peer->sessions().setSessionEndCallback(
            [this](const std::string&, const std::string& reason) { calls.add("session.end(" + reason + ")"); });
    }

    // build, initialize and start; the call log starts empty afterwards.
    void startController() {
        build();
        ASSERT_TRUE(controller->initialize());
        controller->start();
        runReady();
        calls.take();
    }

    void runReady() {
        if (executor->isManual()) {
            executor->runReady();
        }
    }
    void advance(std::chrono::milliseconds by) { executor->advance(by); }

    // Inputs, as the modules' threads deliver them.
    // timestamp 0: now, on the wall clock.
    void wakeUp(double angle = 140.0, int beam = 0, int64_t timestamp = 0) {
        const common::WakeupEvent wakeup{angle, beam, timestamp != 0 ? timestamp : static_cast<int64_t>(common::nowMs())};
        detector->fire(wakeup);
        runReady();
    }
    void receive(const common::NetworkMessage& message) {
        network->receive(message);
        runReady();
    }
    void receiveTts(const std::string& state, const std::string& text = "", const std::string& session_id = "") {
        common::NetworkMessage message;
        message.type = common::MessageType::TTS;
        message.state = state;
        message.text = text;
        message.session_id = session_id;
        receive(message);
    }
    void receiveAudio(std::vector<uint8_t> bytes) {
        common::NetworkMessage message;
        message.type = common::MessageType::TTS;
        message.audio_data = std::move(bytes);
        receive(message);
    }
    // The final recognition of the user's question.
    void receiveAsr(const std::string& text, const std::string& session_id = "") {
        common::NetworkMessage message;
        message.type = common::MessageType::ASR;
        message.text = text;
        message.session_id = session_id;
        receive(message);
    }
    // The backend's "interrupt".
    void receiveInterrupt() {
        common::NetworkMessage message;
        message.type = common::MessageType::INTERRUPT;
        receive(message);
    }
    void receiveControl(const std::string& text, const std::string& session_id = "") {
        common::NetworkMessage message;
        message.type = common::MessageType::CONTROL;
        message.text = text;
        message.session_id = session_id;
        receive(message);
    }
    // The playing task ends, its last sample leaving the speaker at played_out_at_ms (0: the
    // position stays); false when none played.
    bool finishPlaying(uint64_t played_out_at_ms = 0) {
        if (played_out_at_ms != 0) {
            playback->played_out_at_ms = played_out_at_ms;
        }
        const bool finished = playback->finishOne();
        runReady();
        return finished;
    }
    // As the capture delivers them: 16 kHz mono, numbered in order, stamped at the end of their
    // audio (1920 bytes: 60 ms).
    void capturePacket(size_t bytes = 1920, uint64_t timestamp = 1000) {
        captureBytes(std::vector<uint8_t>(bytes, 0), timestamp);
    }
    void capturePcm(const std::vector<int16_t>& samples, uint64_t timestamp) {
        std::vector<uint8_t> bytes(samples.size() * sizeof(int16_t));
        if (!bytes.empty()) {
            std::memcpy(bytes.data(), samples.data(), bytes.size());
        }
        captureBytes(std::move(bytes), timestamp);
    }
    void captureBytes(std::vector<uint8_t> bytes, uint64_t timestamp) {
        common::AudioPacket packet;
        packet.data = std::move(bytes);
        packet.timestamp = timestamp;
        packet.sequence = next_sequence++;
        packet.sample_rate = 16000;
        packet.channels = 1;
        capture->deliver(packet);
        runReady();
    }
    // Packets of 60 ms back to back, the first one's audio beginning at `from_ms`; returns the
    // end of the last.
    uint64_t captureSpan(uint64_t from_ms, int packets) {
        for (int i = 1; i <= packets; ++i) {
            capturePacket(1920, from_ms + static_cast<uint64_t>(i) * 60);
        }
        return from_ms + static_cast<uint64_t>(packets) * 60;
    }
    // The time stamps of the uploads, in the order sent.
    std::vector<uint64_t> uploadedStamps() {
        std::vector<uint64_t> stamps;
        for (const auto& message : network->uploads()) {
            stamps.push_back(message.timestamp);
        }
        return stamps;
    }

    // Ways into a state, from a started controller in IDLE.
    void toListening() {
        wakeUp();
        if (executor->isManual()) {
            advance(10ms);
        }
        ASSERT_TRUE(reached(DialogState::LISTENING)) << lastChange();
    }
    void toPlaying(const std::string& text = "") {
        toListening();
        receiveTts("start", text);
        ASSERT_TRUE(reached(DialogState::PLAYING_TTS)) << lastChange();
    }
    // The wait for an answer is single-turn mode's: the controller is put in it, if it was not.
    void toWaiting() {
        controller->setDialogMode(network::DialogMode::SINGLE_TURN);
        toListening();
        receiveAsr("what a nice day");
        ASSERT_TRUE(reached(DialogState::WAITING_TTS)) << lastChange();
    }
    // With a threaded executor, waits (with a deadline) for the dialog to get there.
    bool reached(DialogState wanted) {
        if (executor->isManual()) {
            return state() == wanted;
        }
        return waitUntil([&] { return state() == wanted; }, 5s);
    }

    DialogState state() { return peer->stateMachine().getCurrentState(); }
    // The newest accepted change, as "FROM -> TO (reason)".
    std::string lastChange() {
        const auto history = peer->stateMachine().getTransitionHistory(1);
        if (history.empty()) {
            return "none";
        }
        const auto& change = history.front();
        return common::DialogStateMachine::stateToString(change.from) + " -> " +
               common::DialogStateMachine::stateToString(change.to) + " (" + change.reason + ")";
    }
    // Every accepted change, oldest first.
    std::vector<std::string> changes() {
        std::vector<std::string> all;
        const auto history = peer->stateMachine().getTransitionHistory(0);
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            all.push_back(common::DialogStateMachine::stateToString(it->from) + " -> " +
                          common::DialogStateMachine::stateToString(it->to) + " (" + it->reason + ")");
        }
        return all;
    }

    // The call a client state message makes.
    static std::string clientState(const std::string& word) { return "network.clientState(" + word + ")"; }

    CallLog calls;
    service::DialogSettings settings;
    // The answers' decoder, when set before build(); otherwise a FakeAnswerDecoder.
    service::DialogModules::AnswerDecoderFactory answer_decoder;
    common::EventBus bus;
    std::shared_ptr<service::Executor> executor;
    FakeCapture* capture = nullptr;
    FakeProcessor* processor = nullptr;
    FakePlayback* playback = nullptr;
    FakeWakewordDetector* detector = nullptr;
    FakeNetworkClient* network = nullptr;
    FakeRobot* robot = nullptr;
    std::unique_ptr<service::DialogController> controller;
    std::unique_ptr<service::DialogControllerTestPeer> peer;
    uint64_t next_sequence = 1;
    // What the dialog counted, the records of the turns it finished and its state changes, as
    // "FROM -> TO (reason)" (on the executor).
    std::shared_ptr<service::FleetMetrics> metrics = service::FleetMetrics::standalone();
    std::vector<service::TurnRecord> turn_records;
    std::vector<std::string> state_records;
};

}  // namespace parlen::test
