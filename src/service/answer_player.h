#pragma once

// One spoken answer, from the "start" that opens it to its end: decodes its audio pieces as one
// stream, queues what they yield for playback, reports "speaking" with the first audio and
// "speak_finish" at the end, and decides the end from the playback queue staying idle for the
// configured time, or, when the backend marked the end of its answer (a "tts" "stop") and early
// ends are on, as soon as the queue has played out. An answer some of whose audio the speaker
// could not play (it failed or was away) ends the same way, but with "speak_failed" instead of
// "speak_finish": the backend must not take it as heard. It also guards the answer: an open answer that produces no audio for the
// answer-audio timeout ends, and so does a wait for an answer (single-turn WAITING_TTS) that brings
// none. How the dialog goes on after an end is the controller's: it hears of it through Events.
//
// Thread: the dialog controller's executor only (its timers run there too). The controller shuts
// the executor down before destroying the player.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/interfaces.h"
#include "common/state_machine.h"
#include "common/types.h"
#include "network/protocol_handler.h"
#include "network/session_manager.h"
#include "service/deadline_timer.h"
#include "service/executor.h"

namespace parlen::service {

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
    };

    // The references must outlive the player.
    AnswerPlayer(common::IAudioPlayback& playback, common::INetworkClient& network,
                 const network::SessionManager& sessions, const common::DialogStateMachine& state,
                 Executor& executor, DecoderFactory open_decoder, std::chrono::milliseconds idle_timeout,
                 std::chrono::milliseconds audio_timeout, bool end_on_marker, Events events);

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
    const std::chrono::milliseconds idle_timeout_;
    const std::chrono::milliseconds audio_timeout_;
    const bool end_on_marker_;
    const Events events_;
    network::ProtocolHandler protocol_;

    // "speaking" was sent for the current answer and "speak_finish" is still owed.
    bool speaking_reported_ = false;
    bool farewell_pending_ = false;
    // The backend marked the end of the current answer (early ends on).
    bool end_marked_ = false;
    // The current answer queued audio for playback.
    bool audio_queued_ = false;
    // Some of the current answer's audio could not be played (the speaker failed or was away):
    // its end is reported with "speak_failed" instead of "speak_finish".
    bool audio_lost_ = false;
    // From open() to close().
    std::unique_ptr<common::IAnswerDecoder> decoder_;
    Executor::TimePoint idle_started_;
    DeadlineTimer idle_timer_;
    DeadlineTimer idle_progress_timer_;
    DeadlineTimer guard_;
};

}  // namespace parlen::service
