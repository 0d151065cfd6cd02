/*
 * Plays a scenario against the backend, paced by the audio the client sends. The backend calls
 * onReceived, which adds up audio, speech and quiet until the current turn's condition holds, then
 * sets triggered_ and wakes the worker; run() plays that turn through play() and sendAnswer(),
 * clears the counts and moves on. mutex_ guards the flags and counts shared by the two sides and
 * is released while a turn plays, so audio arriving meanwhile is ignored, not queued. Pauses
 * within a turn wait on wake_, so stop() can cut them short.
 */
#include "scenario_player.h"

#include "cloud_backend.h"
#include "downlink_messages.h"
#include "mp3_chunker.h"
#include "opus_uplink_decoder.h"
#include "sound/sound_files.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace parlen::sim {

namespace {

// Summed in double because squares of 16-bit samples soon outgrow an int. Samples 300 and -400
// give sqrt(250000 / 2), about 354, which is below the default speech_level of 500; an empty frame
// counts as silence.
double rootMeanSquare(const std::vector<int16_t>& pcm) {
    if (pcm.empty()) {
        return 0;
    }
    double sum = 0;
    for (const auto sample : pcm) {
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(pcm.size()));
}

bool isSpeakFinish(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    return message.is_object() && message.value("type", "") == "client_state" &&
           message.value("state", "") == "speak_finish";
}

}  // namespace

ScenarioPlayer::ScenarioPlayer(CloudBackend& backend, Scenario scenario, Report report)
    : backend_(backend), scenario_(std::move(scenario)), report_(std::move(report)) {
    backend_.addObserver(this);
}

ScenarioPlayer::~ScenarioPlayer() {
    stop();
    backend_.removeObserver(this);
}

void ScenarioPlayer::start() {
    std::lock_guard lock(mutex_);
    // A running worker makes this a no-op. After stop() the thread is no longer joinable, so a new
    // one may be launched, and it carries on at next_turn_.
    if (worker_.joinable()) {
        return;
    }
    stopping_ = false;
    worker_ = std::thread([this] { run(); });
}

void ScenarioPlayer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock: the worker needs mutex_ to leave its waits, so holding it here
    // would deadlock.
    if (worker_.joinable()) {
        worker_.join();
    }
}

int ScenarioPlayer::turnsPlayed() const {
    std::lock_guard lock(mutex_);
    return turns_played_;
}

bool ScenarioPlayer::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void ScenarioPlayer::onReceived(const ReceivedFrame& frame, const std::vector<int16_t>& pcm) {
    std::lock_guard lock(mutex_);
    if (playing_ || triggered_ || finished_) {
        return;
    }
    if (!frame.binary) {
        if (isSpeakFinish(frame.text)) {
            resetCount();
        }
        return;
    }
    if (frame.opus_samples <= 0) {
        return;
    }
    const ScenarioTurn& turn = scenario_.turns[next_turn_];
    const double ms = frame.opus_samples * 1000.0 / OpusUplinkDecoder::SAMPLE_RATE;
    audio_ms_ += ms;
    // With 60 ms frames (960 samples), min_speech_ms 180 and pause_ms 700, three loud frames must
    // come first, then twelve quiet ones in a row (720 ms). A loud frame restarts the quiet count
    // while speech keeps adding up, and quiet before enough speech is not counted.
    if (rootMeanSquare(pcm) >= turn.speech_level) {
        speech_ms_ += ms;
        quiet_ms_ = 0;
    } else if (speech_ms_ >= turn.min_speech_ms) {
        quiet_ms_ += ms;
    }
    if (turn.pause_ms > 0 && speech_ms_ >= turn.min_speech_ms && quiet_ms_ >= turn.pause_ms) {
        trigger_reason_ = "a pause of " + std::to_string(static_cast<int>(quiet_ms_)) + " ms after " +
                          std::to_string(static_cast<int>(speech_ms_)) + " ms of speech";
    } else if ((turn.pause_ms == 0 || turn.audio_ms > 0) && audio_ms_ >= turn.audio_ms) {
        trigger_reason_ = std::to_string(static_cast<int>(audio_ms_)) + " ms of audio";
    } else {
        return;
    }
    triggered_ = true;
    wake_.notify_all();
}

void ScenarioPlayer::onClosed(int, const std::string&) {
    std::lock_guard lock(mutex_);
    // Once a turn is triggered, the worker clears the counts itself after playing it. next_turn_
    // is kept, so a client that reconnects continues the dialog where it was.
    if (!playing_ && !triggered_) {
        resetCount();
    }
}

void ScenarioPlayer::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || triggered_; });
        if (stopping_) {
            return;
        }
        const ScenarioTurn& turn = scenario_.turns[next_turn_];
        const std::string reason = trigger_reason_;
        playing_ = true;
        lock.unlock();

        say("turn " + std::to_string(next_turn_ + 1) + (turn.name.empty() ? "" : " (" + turn.name + ")") + " after " +
            reason);
        play(turn);

        lock.lock();
        // Flags and counts are reset under one lock, so the next turn starts counting from zero. A
        // turn abandoned halfway counts as played too.
        playing_ = false;
        triggered_ = false;
        resetCount();
        ++turns_played_;
        if (++next_turn_ == scenario_.turns.size()) {
            next_turn_ = 0;
            finished_ = !scenario_.repeat;
        }
    }
}

void ScenarioPlayer::play(const ScenarioTurn& turn) {
    if (!pause(turn.delay_ms)) {
        return;
    }
    // Each message after the first waits for the turn's gap, so the service sees them as a person
    // would: interim text, then the final result, then the answer. gap() is false when stopped.
    bool first = true;
    // The first message follows delay_ms directly: with delay_ms 0 and gap_ms 100, three messages
    // leave at about 0, 100 and 200 ms.
    auto gap = [&] {
        const bool go = first || pause(turn.gap_ms);
        first = false;
        return go;
    };
    auto send = [&](const std::string& text) {
        if (!gap()) {
            return false;
        }
        if (!backend_.sendText(text)) {
            say("no client connected; turn abandoned");
            return false;
        }
        return true;
    };
    if (!turn.session_id.empty() && turn.session_start && !send(sessionStartMessage(turn.session_id))) {
        return;
    }
    for (const auto& text : turn.stt) {
        if (!send(sttMessage(text, turn.session_id))) {
            return;
        }
    }
    if (turn.has_asr && !send(asrMessage(turn.asr, turn.session_id))) {
        return;
    }
    if (turn.has_control && !send(controlMessage(turn.control, turn.session_id))) {
        return;
    }
    if (!turn.answer.empty()) {
        if (!gap()) {
            return;
        }
        sendAnswer(turn);
    }
    for (const auto& text : turn.raw) {
        if (!send(text)) {
            return;
        }
    }
    if (turn.end == "close") {
        backend_.closeConnection(1000, "scenario");
    } else if (turn.end == "drop") {
        backend_.dropConnection();
    }
}

void ScenarioPlayer::sendAnswer(const ScenarioTurn& turn) {
    // Paced like a synthesiser that streams while it speaks; an interval of 0 sends the pieces
    // back to back.
    const auto mp3 = readFileBytes(turn.answer);
    if (mp3.empty() || !backend_.sendText(ttsMessage("start", turn.answer_text, turn.session_id))) {
        say("answer " + turn.answer + " not sent");
        return;
    }
    for (const auto& piece : cutMp3(mp3, turn.chunking)) {
        // The interval also precedes the first piece: at 60 ms, three pieces leave about 60, 120
        // and 180 ms after the start message.
        if (!pause(turn.frame_interval_ms) || !backend_.sendBinary(piece)) {
            return;
        }
    }
    if (turn.end_marker_ms >= 0 && pause(turn.end_marker_ms)) {
        backend_.sendText(ttsMessage("stop", "", turn.session_id));
    }
}

bool ScenarioPlayer::pause(int milliseconds) {
    std::unique_lock lock(mutex_);
    // False means stop() was called. The predicate is checked even for 0 ms, so an unpaced loop
    // still notices a stop.
    return !wake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void ScenarioPlayer::say(const std::string& line) {
    if (report_) {
        report_("[scenario] " + line);
    }
}

void ScenarioPlayer::resetCount() {
    audio_ms_ = 0;
    speech_ms_ = 0;
    quiet_ms_ = 0;
}

}  // namespace parlen::sim
