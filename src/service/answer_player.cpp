#include "service/answer_player.h"

#include <utility>

#include "common/logger.h"

namespace parlen::service {

namespace {

using common::DialogState;

// The idle wait is the timeout rounded down to this, the period the wait once polled at.
constexpr auto IDLE_POLL = std::chrono::milliseconds(10);
constexpr auto IDLE_PROGRESS_EVERY = std::chrono::milliseconds(500);
const std::string SEPARATOR = "========================================";
// The state word of a "tts" message that follows the last audio of an answer.
const std::string END_MARKER = "stop";

common::Logger& logger() {
    return common::Logger::getInstance();
}

std::string msText(std::chrono::milliseconds duration) {
    return std::to_string(duration.count());
}

}  // namespace

AnswerPlayer::AnswerPlayer(common::IAudioPlayback& playback, common::INetworkClient& network,
                           const network::SessionManager& sessions, const common::DialogStateMachine& state,
                           Executor& executor, DecoderFactory open_decoder, std::chrono::milliseconds idle_timeout,
                           std::chrono::milliseconds audio_timeout, bool end_on_marker, Events events)
    : playback_(playback),
      network_(network),
      sessions_(sessions),
      state_(state),
      executor_(executor),
      open_decoder_(std::move(open_decoder)),
      idle_timeout_(idle_timeout),
      audio_timeout_(audio_timeout),
      end_on_marker_(end_on_marker),
      events_(std::move(events)),
      idle_timer_(executor),
      idle_progress_timer_(executor),
      guard_(executor) {}

void AnswerPlayer::open() {
    farewell_pending_ = false;
    end_marked_ = false;
    audio_queued_ = false;
    audio_lost_ = false;
    decoder_ = open_decoder_ ? open_decoder_() : nullptr;
    armGuard();
}

void AnswerPlayer::expect() {
    armGuard();
}

void AnswerPlayer::close() {
    cancelGuard();
    decoder_.reset();
    idle_timer_.cancel();
    idle_progress_timer_.cancel();
}

void AnswerPlayer::forget() {
    speaking_reported_ = false;
    farewell_pending_ = false;
}

void AnswerPlayer::cancelIdleTimer() {
    idle_progress_timer_.cancel();
    if (!idle_timer_.cancel()) {
        return;
    }
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    logger().info("[Queue Idle Timer] 🛑 Cancelling idle timer (new audio arrived)");
    logger().info("[Queue Idle Timer] ✅ Timer cancellation signal sent");
    logger().info("[Queue Idle Timer] ❌ Timer was cancelled before timeout");
    logger().info("[Queue Idle Timer] " + SEPARATOR);
}

void AnswerPlayer::noteText(const std::string& text) {
    if (text.empty() || !protocol_.containsFarewellPhrase(text)) {
        return;
    }
    farewell_pending_ = true;
    logger().info("[Farewell] Farewell in the answer, the session ends after the farewell playback: " + text);
}

void AnswerPlayer::onMessage(const common::NetworkMessage& message) {
    logger().debug("[TTS Prototype1] ✅ Processing in PLAYING_TTS state");
    noteText(message.text);
    if (!message.state.empty()) {
        logger().debug("[TTS Prototype1] ✅ ACCEPTED state message: " + message.state);
        if (message.state == END_MARKER) {
            onEndMarker();
        }
        return;
    }
    if (message.audio_data.empty()) {
        return;
    }
    const std::string size = std::to_string(message.audio_data.size());
    logger().info("[TTS Audio] " + SEPARATOR);
    logger().info("[TTS Audio] 📥 New audio data arrived: " + size + " bytes");
    logger().debug("[TTS Prototype1] ✅ ACCEPTED audio data (" + size + " bytes)");

    std::vector<int16_t> pcm;
    if (!decoder_ || !decoder_->feed(message.audio_data, pcm)) {
        logger().error("[TTS Prototype1] Failed to decode audio data");
        return;
    }
    if (pcm.empty()) {
        logger().debug("[TTS Audio] Nothing to play yet, the decoder waits for the rest of a frame");
    } else {
        queue(pcm);
    }
    logger().info("[TTS Audio] " + SEPARATOR);
}

void AnswerPlayer::onEndMarker() {
    if (!end_on_marker_) {
        logger().debug("[Queue Idle] End marker ignored (dialog.early_end_on_marker is off), the idle timer decides");
        return;
    }
    end_marked_ = true;
    // No more audio is announced: what the decoder held back (the last frame so far) is queued
    // now, straight behind the rest, rather than after a gap once the queue has run dry.
    const std::vector<int16_t> rest = decoder_ ? decoder_->finish() : std::vector<int16_t>();
    if (!rest.empty()) {
        queue(rest);
    }
    if (playback_.isPlaying()) {
        logger().info("[Queue Idle] 🏁 End marker received, the answer ends once the queue has played out");
        return;
    }
    logger().info("[Queue Idle] 🏁 End marker received and the queue has played out: completing now");
    complete();
}

void AnswerPlayer::queue(const std::vector<int16_t>& pcm) {
    if (!speaking_reported_) {
        speaking_reported_ = true;
        sendClientState("speaking");
        logger().info("[ClientState] Sent 'speaking' to backend");
    }
    logger().info("[TTS Audio] 🛑 Cancelling idle timer (if active)");
    cancelIdleTimer();

    logger().info("[TTS Audio] 🎵 Enqueueing audio for playback...");
    const uint64_t task_id = playback_.play(pcm, common::PlaybackPriority::NORMAL);
    if (task_id == 0) {
        logger().error("[TTS Prototype1] Failed to queue audio for playback");
        audio_lost_ = true;
        return;
    }
    logger().info("[TTS Audio] ✅ Audio queued successfully, task_id=" + std::to_string(task_id));
    audio_queued_ = true;
    armGuard();
}

void AnswerPlayer::sendClientState(const std::string& word) {
    network_.sendText(protocol_.createClientStateMessage(sessions_.getCurrentSessionId(), word));
}

void AnswerPlayer::onTaskComplete(uint64_t task_id, bool heard) {
    const DialogState state = state_.getCurrentState();
    logger().info("[TTS Sync] " + SEPARATOR);
    logger().info("[TTS Sync] Audio task completed: task_id=" + std::to_string(task_id) +
                  (heard ? "" : " (not heard: the speaker failed or is away)"));
    logger().info("[TTS Sync] Current state: " + common::DialogStateMachine::stateToString(state));
    if (state != DialogState::PLAYING_TTS) {
        // A prompt or the wake-up response played out, or a completion raced an interruption.
        logger().warn("[Queue Idle] Not in PLAYING_TTS state, ignoring completion");
        logger().info("[TTS Sync] " + SEPARATOR);
        return;
    }
    if (!heard) {
        audio_lost_ = true;
    }
    const bool playing = playback_.isPlaying();
    logger().info("[TTS Sync] 🔍 Checking playback status:");
    logger().info(std::string("[TTS Sync]   - isPlaying() result: ") +
                  (playing ? "TRUE (has audio)" : "FALSE (no audio)"));
    if (playing) {
        logger().info("[Queue Idle] ✅ Still has audio in queue or playing, NO timer started");
        logger().info("[TTS Sync] " + SEPARATOR);
        return;
    }
    onQueueDrained();
}

void AnswerPlayer::onQueueDrained() {
    // The decoder gives up what it held back (the last frame of the data so far), which plays
    // before the answer may count as ended.
    const std::vector<int16_t> rest = decoder_ ? decoder_->finish() : std::vector<int16_t>();
    if (!rest.empty()) {
        logger().info("[Queue Idle] 🎵 The decoder held " + std::to_string(rest.size()) +
                      " more samples of the answer, queueing them");
        logger().info("[TTS Sync] " + SEPARATOR);
        queue(rest);
        return;
    }
    if (end_marked_) {
        logger().info("[Queue Idle] 🏁 Queue played out after the end marker: completing now");
        logger().info("[TTS Sync] " + SEPARATOR);
        complete();
        return;
    }
    logger().warn("[Queue Idle] ⚠️ Queue appears empty, starting " + msText(idle_timeout_) + "ms idle timer");
    logger().info("[Queue Idle] 🎯 If new audio arrives within " + msText(idle_timeout_) +
                  "ms, timer will be cancelled");
    logger().info("[TTS Sync] " + SEPARATOR);
    startIdleTimer();
}

void AnswerPlayer::startIdleTimer() {
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    logger().info("[Queue Idle Timer] 🚀 Starting new idle timer");
    logger().debug("[Queue Idle Timer] Step 1: Cancelling previous timer (if any)");
    idle_timer_.cancel();
    idle_progress_timer_.cancel();
    // The answer's audio has played out, so the idle time decides its end from here (new audio
    // cancels the idle timer and arms the guard again). Left running, the guard, which is for
    // answers that bring no audio, could expire first and end a played answer without
    // "speak_finish".
    cancelGuard();
    logger().info("[Queue Idle Timer] Step 2: Timer activated, timeout=" + msText(idle_timeout_) + "ms");
    idle_started_ = executor_.now();
    logger().info("[Queue Idle Timer] ⏰ Timer thread started, waiting " + msText(idle_timeout_) + "ms...");
    idle_timer_.start(idle_timeout_ / IDLE_POLL * IDLE_POLL, [this] { onIdleTimerExpired(); });
    scheduleIdleProgress();
    logger().info("[Queue Idle Timer] " + SEPARATOR);
}

void AnswerPlayer::scheduleIdleProgress() {
    const auto next = executor_.now() + IDLE_PROGRESS_EVERY;
    if (next >= idle_started_ + idle_timeout_) {
        return;
    }
    idle_progress_timer_.start(IDLE_PROGRESS_EVERY, [this] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - idle_started_);
        logger().debug("[Queue Idle Timer] ⏳ Timer progress: " + msText(elapsed) + "ms / " + msText(idle_timeout_) +
                       "ms");
        scheduleIdleProgress();
    });
}

void AnswerPlayer::onIdleTimerExpired() {
    idle_progress_timer_.cancel();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - idle_started_);
    logger().info("[Queue Idle Timer] ⏰ Timer expired after " + msText(elapsed) + "ms");
    logger().info("[Queue Idle Timer] 🔍 Final check:");
    logger().info("[Queue Idle Timer]   - Current state: " + state_.getCurrentStateName());
    // The timer lives only while the answer is open (close() cancels it), so the state is
    // PLAYING_TTS; what may have changed is the queue.
    const bool playing = playback_.isPlaying();
    logger().info(std::string("[Queue Idle Timer]   - isPlaying() = ") + (playing ? "TRUE" : "FALSE"));
    if (playing) {
        // The answer goes on; the next completion starts a new timer.
        logger().warn("[Queue Idle Timer] ⚠️ Unexpected: New audio appeared during final check!");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
        return;
    }
    logger().info("[Queue Idle Timer] ✅ Confirmed: Queue idle for " + msText(idle_timeout_) +
                  "ms, triggering completion");
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    complete();
}

void AnswerPlayer::complete() {
    // An idle timer armed before the end marker came has nothing left to decide.
    idle_timer_.cancel();
    idle_progress_timer_.cancel();
    end_marked_ = false;
    logger().info("[Playback] TTS stream playback fully completed");
    if (speaking_reported_) {
        speaking_reported_ = false;
        if (audio_lost_) {
            sendClientState("speak_failed");
            logger().warn("[ClientState] Sent 'speak_failed' to backend: the speaker could not play the answer");
        } else {
            sendClientState("speak_finish");
            logger().info("[ClientState] Sent 'speak_finish' to backend");
        }
    }
    audio_lost_ = false;
    const bool farewell = farewell_pending_;
    farewell_pending_ = false;
    events_.played_out(farewell);
}

void AnswerPlayer::armGuard() {
    guard_.start(audio_timeout_, [this] { onGuardExpired(); });
}

void AnswerPlayer::cancelGuard() {
    if (guard_.cancel()) {
        logger().debug("[Timeout] Playback timeout cancelled");
    }
}

void AnswerPlayer::onGuardExpired() {
    if (state_.getCurrentState() == DialogState::WAITING_TTS) {
        events_.no_answer();
        return;
    }
    if (playback_.isPlaying()) {
        // The answer is still sounding: it is producing audio, so it is given the time again.
        logger().debug("[Timeout] Answer audio still playing, playback timeout re-armed");
        armGuard();
        return;
    }
    if (audio_queued_) {
        // The answer's audio played and the queue has just run dry, but the completion of its
        // last piece has not reached this executor yet (it is posted by the playback thread): a
        // played answer, which ends as one, by the end marker or the idle time, with
        // "speak_finish".
        logger().info("[Timeout] The answer's audio has played out: its end is decided as after its last piece");
        onQueueDrained();
        return;
    }
    logger().error("[Timeout] ⚠️ TTS playback timeout! Forcing transition to LISTENING");
    playback_.stop();
    playback_.clearQueue();
    speaking_reported_ = false;
    events_.audio_timed_out();
}

}  // namespace parlen::service
