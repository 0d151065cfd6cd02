#pragma once

// One spoken answer, from the "start" that opens it to its end: decodes its audio pieces as one
// stream (whatever pauses lie between them), queues what they yield for playback, reports
// "speaking" with the first audio and "speak_finish" at the end. How the end is decided:
// - a backend that marks the ends of its answers (a "tts" "stop"; early ends on): once the link
//   has sent a marker, an answer ends when the queue has played out after its marker, or by the
//   guard when neither audio nor the marker comes; a pause mid-answer ends nothing;
// - otherwise (no marker yet on this link, or early ends off): the playback queue staying idle
//   for the configured time.
// An answer some of whose audio the speaker could not play (it failed or was away) ends the same
// way, but with "speak_failed" instead of "speak_finish": the backend must not take it as heard.
// It also guards the answer: an open answer that produces no audio for the answer-audio timeout
// ends, and so does a wait for an answer (single-turn WAITING_TTS) that brings none. How the
// dialog goes on after an end is the controller's: it hears of it through Events.
//
// Thread: the dialog controller's executor only (its timers run there too). The controller shuts
// the executor down before destroying the player.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/interfaces.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "network/protocol_handler.h"
#include "network/session_manager.h"
#include "service/deadline_timer.h"
#include "service/executor.h"

namespace parlen::service {

// The answer's settings, read once when the dialog starts.
struct AnswerSettings {
    // The queue idle this long ends an answer from a backend that does not mark its ends.
    std::chrono::milliseconds idle_timeout{500};
    // An open answer that brings no audio this long ends.
    std::chrono::milliseconds audio_timeout{8000};
    // The backend's end marker ends an answer as soon as its queue has played out.
    bool end_on_marker = true;
    // Audio queued ahead of the speaker beyond this is dropped, with the rest of the answer.
    std::chrono::seconds max_queued{120};
    // Of the samples queued (rate times channels).
    uint32_t samples_per_second = 16000;

    bool operator==(const AnswerSettings&) const = default;
};

class AnswerPlayer {
public:
    using DecoderFactory = std::function<std::unique_ptr<common::IAnswerDecoder>()>;

    struct Events {
        // The answer played out and "speak_finish" went out when "speaking" had; farewell: a text
        // of the answer said goodbye.
        std::function<void(bool farewell)> played_out;
        // An open answer produced no audio for the timeout; playback is already stopped and
        // cleared, and no "speak_finish" is owed.
        std::function<void()> audio_timed_out;
        // No answer opened within the timeout after expect().
        std::function<void()> no_answer;
        // A client state ("speaking", "speak_finish") went to the backend; may be empty.
        std::function<void(const std::string& word)> client_state_sent;
    };

    // What the player works through; the references must outlive it.
    struct Ports {
        common::IAudioPlayback& playback;
        common::INetworkClient& network;
        const network::SessionManager& sessions;
        const common::DialogStateMachine& state;
        Executor& executor;
        DecoderFactory open_decoder;
    };

    AnswerPlayer(Ports ports, const AnswerSettings& settings, Events events);

    AnswerPlayer(const AnswerPlayer&) = delete;
    AnswerPlayer& operator=(const AnswerPlayer&) = delete;

    // The dialog entered PLAYING_TTS: a new answer with a decoder of its own and the guard armed.
    void open();
    // The dialog entered WAITING_TTS: the guard bounds the wait for the answer.
    void expect();
    // The dialog entered another state: the guard, the decoder and the idle timer go.
    void close();
    // Nothing is owed for the answer any more: no "speak_finish", no farewell (an interruption,
    // the return to IDLE).
    void forget();
    // Cancels the idle timer; new audio, or an interruption, means the answer has not ended.
    void cancelIdleTimer();
    // A new link to the backend: whether it marks the ends of its answers is learned afresh.
    void onLinkOpened();

    // A text of the answer (with "start" or inside it): a farewell ends the dialog afterwards.
    void noteText(const std::string& text);
    // A "tts" message while the answer is open: audio is decoded and queued; the end marker
    // ("stop") ends the answer once the queue has played out, when early ends are on; other state
    // words change nothing.
    void onMessage(const common::NetworkMessage& message);
    // A playback task played to its end, or was given up (not heard), in whatever state.
    void onTaskComplete(uint64_t task_id, bool heard);

private:
    // Reports "speaking" for the first audio, queues the samples and re-arms the guard.
    void queue(const std::vector<int16_t>& pcm);
    void sendClientState(const std::string& word);
    void onEndMarker();
    void takeDecoded(bool decoded, const std::vector<int16_t>& pcm);
    void scheduleDecodeStep();
    // The answer's end is known and its queue is idle. with_held_back: what the decoder still
    // holds (its last few milliseconds) plays first; only when the end follows the last piece at
    // once, since later it would sound apart from the rest and push the answer's last sample,
    // from which the upload after the answer begins, past words said meanwhile.
    void endWhenPlayedOut(bool with_held_back);
    // The queue ran dry while the answer is open: what the decoder held back plays, or the end
    // marker ends the answer, or the idle time starts.
    void onQueueDrained();
    // The queue is idle and the decoder holds nothing: the answer is over.
    void complete();
    void startIdleTimer();
    void scheduleIdleProgress();
    void onIdleTimerExpired();
    void armGuard();
    void cancelGuard();
    void onGuardExpired();

    common::IAudioPlayback& playback_;
    common::INetworkClient& network_;
    const network::SessionManager& sessions_;
    const common::DialogStateMachine& state_;
    Executor& executor_;
    const DecoderFactory open_decoder_;
    const AnswerSettings settings_;
    const uint64_t max_queued_samples_;
    const Events events_;
    network::ProtocolHandler protocol_;

    // "speaking" was sent for the current answer and "speak_finish" is still owed.
    bool speaking_reported_ = false;
    bool farewell_pending_ = false;
    // The current answer's end is known (its end marker came, early ends on, or the idle time or
    // the guard ended it while the decoder still held samples): it ends once the queue has played
    // out.
    bool ends_when_played_out_ = false;
    // The backend's end marker came for the current answer (early ends on).
    bool end_marked_ = false;
    // This link has sent an end marker (early ends on): an answer then ends at its marker or by
    // the guard, and a pause between its pieces does not end it.
    bool link_marks_ends_ = false;
    // The current answer queued audio for playback.
    bool audio_queued_ = false;
    // Some of the current answer's audio could not be played (the speaker failed or was away):
    // its end is reported with "speak_failed" instead of "speak_finish".
    bool audio_lost_ = false;
    // From open() to close().
    std::unique_ptr<common::IAnswerDecoder> decoder_;
    // A piece's decoding goes on in later steps of the executor; pieces that came meanwhile wait
    // in order. A step posted before close() finds another generation and does nothing.
    bool decoding_ = false;
    std::deque<std::vector<uint8_t>> waiting_pieces_;
    uint64_t decode_generation_ = 0;
    // The queue ran dry, or the idle timer fell due, while decoding went on.
    bool drained_while_decoding_ = false;
    // The answer's tasks still queued or playing, with their sample counts.
    std::unordered_map<uint64_t, size_t> queued_ahead_;
    uint64_t queued_ahead_samples_ = 0;
    // The queue bound was reached: the rest of the answer is dropped and counted.
    bool dropping_rest_ = false;
    uint64_t dropped_samples_ = 0;
    uint64_t dropped_bytes_ = 0;
    Executor::TimePoint idle_started_;
    DeadlineTimer idle_timer_;
    DeadlineTimer idle_progress_timer_;
    DeadlineTimer guard_;
};

}  // namespace parlen::service
