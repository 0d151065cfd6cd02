#include "service/answer_player.h"

#include <utility>

#include "common/log_excerpt.h"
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

AnswerPlayer::AnswerPlayer(Ports ports, const AnswerSettings& settings, Events events)
    : playback_(ports.playback),
      network_(ports.network),
      sessions_(ports.sessions),
      state_(ports.state),
      executor_(ports.executor),
      open_decoder_(std::move(ports.open_decoder)),
      settings_(settings),
      max_queued_samples_(static_cast<uint64_t>(settings.max_queued.count()) * settings.samples_per_second),
      events_(std::move(events)),
      idle_timer_(ports.executor),
      idle_progress_timer_(ports.executor),
      guard_(ports.executor) {}

void AnswerPlayer::open() {
    farewell_pending_ = false;
    ends_when_played_out_ = false;
    end_marked_ = false;
    queued_ahead_.clear();
    queued_ahead_samples_ = 0;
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
    if (dropping_rest_) {
        logger().warn("[TTS Audio] The answer's audio beyond " + std::to_string(settings_.max_queued.count()) +
                      " s queued ahead of the speaker was dropped: " + std::to_string(dropped_samples_) +
                      " decoded samples, and " + std::to_string(dropped_bytes_) + " bytes that came after them");
    }
    dropping_rest_ = false;
    dropped_samples_ = 0;
    dropped_bytes_ = 0;
    ++decode_generation_;
    decoding_ = false;
    drained_while_decoding_ = false;
    waiting_pieces_.clear();
    queued_ahead_.clear();
    queued_ahead_samples_ = 0;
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
    logger().info("[Farewell] Farewell in the answer, the session ends after the farewell playback: " +
                  common::excerpt(text));
}

void AnswerPlayer::onMessage(const common::NetworkMessage& message) {
    logger().debug("[TTS Prototype1] ✅ Processing in PLAYING_TTS state");
    noteText(message.text);
    if (!message.state.empty()) {
        logger().debug("[TTS Prototype1] ✅ ACCEPTED state message: " + common::excerpt(message.state));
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

    if (dropping_rest_) {
        dropped_bytes_ += message.audio_data.size();
    } else if (decoding_) {
        // Behind the piece whose decoding goes on, in the order received.
        waiting_pieces_.push_back(message.audio_data);
    } else if (decoder_) {
        std::vector<int16_t> pcm;
        takeDecoded(decoder_->feed(message.audio_data, pcm), pcm);
        if (!dropping_rest_ && decoder_->hasMore()) {
            decoding_ = true;
            scheduleDecodeStep();
        }
    } else {
        logger().error("[TTS Prototype1] Failed to decode audio data");
    }
    logger().info("[TTS Audio] " + SEPARATOR);
}

void AnswerPlayer::takeDecoded(bool decoded, const std::vector<int16_t>& pcm) {
    if (!decoded) {
        logger().error("[TTS Prototype1] Failed to decode audio data");
        return;
    }
    if (pcm.empty()) {
        logger().debug("[TTS Audio] Nothing to play yet, the decoder waits for the rest of a frame");
        return;
    }
    queue(pcm);
}

// One bounded step of a large piece's decoding (or of the next piece behind it) per turn of the
// executor, so that a wake-up or a stop waits for one step at most, never for a whole message.
void AnswerPlayer::scheduleDecodeStep() {
    executor_.post([this, generation = decode_generation_] {
        if (generation != decode_generation_ || !decoder_ || !decoding_) {
            return;
        }
        std::vector<int16_t> pcm;
        if (decoder_->hasMore()) {
            takeDecoded(decoder_->resume(pcm), pcm);
        } else if (!waiting_pieces_.empty()) {
            const std::vector<uint8_t> piece = std::move(waiting_pieces_.front());
            waiting_pieces_.pop_front();
            takeDecoded(decoder_->feed(piece, pcm), pcm);
        }
        if (!dropping_rest_ && (decoder_->hasMore() || !waiting_pieces_.empty())) {
            scheduleDecodeStep();
            return;
        }
        decoding_ = false;
        // What happened meanwhile is decided now that all that came has been decoded.
        if (!playback_.isPlaying() && (drained_while_decoding_ || ends_when_played_out_)) {
            drained_while_decoding_ = false;
            onQueueDrained();
        }
    });
}

void AnswerPlayer::onLinkOpened() {
    link_marks_ends_ = false;
}

void AnswerPlayer::onEndMarker() {
    if (!settings_.end_on_marker) {
        logger().debug("[Queue Idle] End marker ignored (dialog.early_end_on_marker is off), the idle timer decides");
        return;
    }
    if (!link_marks_ends_) {
        link_marks_ends_ = true;
        logger().info("[Queue Idle] The backend marks the ends of its answers: from now on on this link an answer "
                      "ends at its end marker, a pause in it does not end it");
    }
    // The decoder's stream stays open until the queue has played out: audio that a backend sends
    // after its marker continues the same stream.
    ends_when_played_out_ = true;
    end_marked_ = true;
    if (playback_.isPlaying() || decoding_) {
        logger().info("[Queue Idle] 🏁 End marker received, the answer ends once the queue has played out");
        return;
    }
    logger().info("[Queue Idle] 🏁 End marker received and the queue has played out: completing now");
    endWhenPlayedOut(false);
}

void AnswerPlayer::queue(const std::vector<int16_t>& pcm) {
    if (dropping_rest_ || queued_ahead_samples_ + pcm.size() > max_queued_samples_) {
        // An answer streamed far faster than it plays (or without end) does not grow the
        // queue without bound: the rest of it is dropped, and how much is said when it ends.
        if (!dropping_rest_) {
            logger().info("[TTS Audio] The answer's queue is full, its further audio is dropped");
        }
        dropping_rest_ = true;
        dropped_samples_ += pcm.size();
        for (const auto& piece : waiting_pieces_) {
            dropped_bytes_ += piece.size();
        }
        waiting_pieces_.clear();
        return;
    }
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
    queued_ahead_[task_id] = pcm.size();
    queued_ahead_samples_ += pcm.size();
    audio_queued_ = true;
    armGuard();
}

void AnswerPlayer::sendClientState(const std::string& word) {
    network_.sendText(protocol_.createClientStateMessage(sessions_.getCurrentSessionId(), word));
    if (events_.client_state_sent) {
        events_.client_state_sent(word);
    }
}

void AnswerPlayer::onTaskComplete(uint64_t task_id, bool heard) {
    if (const auto queued = queued_ahead_.find(task_id); queued != queued_ahead_.end()) {
        queued_ahead_samples_ -= queued->second;
        queued_ahead_.erase(queued);
    }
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

// The answer's end is known and its queue is idle: its decoder's stream ends, and what it held
// back (the resampler's look-ahead, a frame not yet confirmed as MP3) plays before the answer
// completes, or is dropped when the queue ran dry some time ago.
void AnswerPlayer::endWhenPlayedOut(bool with_held_back) {
    ends_when_played_out_ = true;
    const std::vector<int16_t> rest = decoder_ ? decoder_->finish() : std::vector<int16_t>();
    if (!rest.empty() && !with_held_back) {
        logger().info("[Queue Idle] The decoder held " + std::to_string(rest.size()) +
                      " more samples of the answer; dropped, as the rest of the answer has long played");
    } else if (!rest.empty()) {
        logger().info("[Queue Idle] 🎵 The decoder held " + std::to_string(rest.size()) +
                      " more samples of the answer, queueing them");
        queue(rest);
        if (playback_.isPlaying()) {
            return;
        }
    }
    complete();
}

void AnswerPlayer::onQueueDrained() {
    if (decoding_) {
        // More of the answer is still being decoded; its last step decides.
        drained_while_decoding_ = true;
        return;
    }
    // The decoder's stream goes on: a pause between two pieces is no end of the answer, and the
    // next piece continues the stream where the last one stopped.
    if (ends_when_played_out_) {
        logger().info(end_marked_ ? "[Queue Idle] 🏁 Queue played out after the end marker: completing now"
                                  : "[Queue Idle] 🏁 Queue played out after the end of the answer: completing now");
        logger().info("[TTS Sync] " + SEPARATOR);
        endWhenPlayedOut(true);
        return;
    }
    if (settings_.end_on_marker && link_marks_ends_) {
        // The guard, counted from here, ends an answer whose marker never comes.
        logger().info("[Queue Idle] Queue played out; the answer goes on until its end marker (a pause of the "
                      "backend)");
        logger().info("[TTS Sync] " + SEPARATOR);
        armGuard();
        return;
    }
    logger().warn("[Queue Idle] ⚠️ Queue appears empty, starting " + msText(settings_.idle_timeout) + "ms idle timer");
    logger().info("[Queue Idle] 🎯 If new audio arrives within " + msText(settings_.idle_timeout) +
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
    logger().info("[Queue Idle Timer] Step 2: Timer activated, timeout=" + msText(settings_.idle_timeout) + "ms");
    idle_started_ = executor_.now();
    logger().info("[Queue Idle Timer] ⏰ Timer thread started, waiting " + msText(settings_.idle_timeout) + "ms...");
    idle_timer_.start(settings_.idle_timeout / IDLE_POLL * IDLE_POLL, [this] { onIdleTimerExpired(); });
    scheduleIdleProgress();
    logger().info("[Queue Idle Timer] " + SEPARATOR);
}

void AnswerPlayer::scheduleIdleProgress() {
    const auto next = executor_.now() + IDLE_PROGRESS_EVERY;
    if (next >= idle_started_ + settings_.idle_timeout) {
        return;
    }
    idle_progress_timer_.start(IDLE_PROGRESS_EVERY, [this] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - idle_started_);
        logger().debug("[Queue Idle Timer] ⏳ Timer progress: " + msText(elapsed) + "ms / " + msText(settings_.idle_timeout) +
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
    if (decoding_) {
        drained_while_decoding_ = true;
        return;
    }
    if (playing) {
        // The answer goes on; the next completion starts a new timer.
        logger().warn("[Queue Idle Timer] ⚠️ Unexpected: New audio appeared during final check!");
        logger().info("[Queue Idle Timer] " + SEPARATOR);
        return;
    }
    logger().info("[Queue Idle Timer] ✅ Confirmed: Queue idle for " + msText(settings_.idle_timeout) +
                  "ms, triggering completion");
    logger().info("[Queue Idle Timer] " + SEPARATOR);
    endWhenPlayedOut(false);
}

void AnswerPlayer::complete() {
    // An idle timer armed before the end marker came has nothing left to decide.
    idle_timer_.cancel();
    idle_progress_timer_.cancel();
    ends_when_played_out_ = false;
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
    guard_.start(settings_.audio_timeout, [this] { onGuardExpired(); });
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
    if (playback_.isPlaying() || decoding_) {
        // The answer is still sounding or being decoded: it is producing audio, so it is given
        // the time again.
        logger().debug("[Timeout] Answer audio still playing, playback timeout re-armed");
        armGuard();
        return;
    }
    if (audio_queued_) {
        // The answer's audio played and nothing more came for the timeout, or the queue has
        // just run dry and the completion of its last piece has not reached this executor yet
        // (it is posted by the playback thread): a played answer, which ends as one, with
        // "speak_finish". An answer waiting for its end marker ends here.
        logger().info("[Timeout] The answer's audio has played out: its end is decided as after its last piece");
        if (settings_.end_on_marker && link_marks_ends_ && !ends_when_played_out_) {
            logger().warn("[Timeout] No end marker and no audio for " + msText(settings_.audio_timeout) +
                          "ms after the answer's audio: ending it");
            endWhenPlayedOut(false);
            return;
        }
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
