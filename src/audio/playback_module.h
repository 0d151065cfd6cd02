#pragma once

// Speaker output on an ALSA device: PCM buffers and WAV prompts queue as tasks by priority and
// play one at a time on a playback thread of the module's own. Diagnostics go to standard
// output and standard error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/interfaces.h"

typedef struct _snd_pcm snd_pcm_t;

namespace parlen::audio {

struct PlaybackTask {
    std::vector<int16_t> pcm_data;
    common::PlaybackPriority priority = common::PlaybackPriority::NORMAL;
    uint64_t task_id = 0;
    std::chrono::system_clock::time_point created_at;  // wall clock, for reports only

    // A task is less than another, and so plays after it, when its priority is lower or, at
    // equal priority, when it was queued later. Queue order is the task id's, which is taken
    // under the queue lock as the task is queued; the wall clock is not used, since a time-sync
    // step backwards while an answer is queued would otherwise play its later pieces first.
    bool operator<(const PlaybackTask& other) const;
};

class AudioPlaybackModule : public common::IAudioPlayback {
public:
    using CompleteCallback = std::function<void(uint64_t task_id)>;

    // Opens nothing; the first play() opens the device and starts the playback thread.
    AudioPlaybackModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels);
    ~AudioPlaybackModule() override;

    AudioPlaybackModule(const AudioPlaybackModule&) = delete;
    AudioPlaybackModule& operator=(const AudioPlaybackModule&) = delete;

    // Queues a copy of the interleaved samples and returns its task id (1, 2, ...). When not
    // running it first sets the device up anew and starts the playback thread; 0 when that
    // fails. Any thread.
    uint64_t play(const std::vector<int16_t>& samples, common::PlaybackPriority priority) override;

    // Loads a 16-bit PCM WAV file (converted to the module's rate and channels when its own
    // differ) and queues it; false with a line on standard error when it cannot be loaded.
    bool playFile(const std::string& path, common::PlaybackPriority priority) override;

    // Ends the playback thread and cuts the current task short without its completion callback.
    // Pending tasks stay queued for the next play(). Returns within a few milliseconds plus the
    // rest of the completion callback, if one is running. Not from the completion callback.
    void stop() override;

    // Discards the pending tasks; the one playing goes on.
    void clearQueue() override;

    // True while a task plays or tasks are queued.
    bool isPlaying() const override;

    // Gain for the tasks played from now on, clamped to 0.0 to 1.0.
    void setVolume(float volume) override;

    // Called on the playback thread after each task played to its end (successfully or not)
    // while running; with the callback lock held, so the callback must not call
    // setPlaybackCompleteCallback, stop or play.
    void setPlaybackCompleteCallback(CompleteCallback callback) override;

    // Taken on the playback thread once the device reports a task played out (checked every few
    // milliseconds, so it is at most that late), or once stop() has cut the task short. A task
    // followed at once by the next one does not count as played out: the next one's end does.
    uint64_t playedOutAtMs() const override;

private:
    // With start_mutex_ held, while not running: sets the device up, queues the task, then starts
    // the thread; 0 when the device cannot be set up.
    uint64_t startWith(const std::vector<int16_t>& samples, common::PlaybackPriority priority);
    // Queues a copy of the samples and returns its task id.
    uint64_t enqueue(const std::vector<int16_t>& samples, common::PlaybackPriority priority);
    bool openDevice();
    void playbackLoop();
    // How a task left the device: heard to its last sample, handed on to a task queued behind it
    // (the stream runs on, with no gap between the two), or cut short by stop() or an error.
    enum class TaskEnd { PLAYED_OUT, FOLLOWED, CUT };
    TaskEnd playSamples(const std::vector<int16_t>& samples);
    // 0 when played out or stopped, 1 when another task is queued before the device runs dry,
    // a negative ALSA error otherwise.
    int waitUntilPlayedOut();
    // Writes one period of silence, to get a stalled device playing again.
    void writeSilencePeriod();
    bool taskWaiting() const;

    std::string device_name_;
    uint32_t sample_rate_;
    uint8_t channels_;
    snd_pcm_t* pcm_handle_ = nullptr;
    std::atomic<bool> is_running_{false};
    std::atomic<bool> is_playing_{false};
    std::thread playback_thread_;
    std::vector<PlaybackTask> task_queue_;  // a max-heap under PlaybackTask::operator<
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::atomic<float> volume_{1.0f};
    std::atomic<uint64_t> next_task_id_{1};
    std::atomic<uint64_t> played_out_at_ms_{0};
    CompleteCallback complete_callback_;
    std::mutex callback_mutex_;
    // Serialises starting (in play) with stop, so that racing callers start one thread and set
    // the device up once. Never taken by the playback thread.
    std::mutex start_mutex_;
};

}  // namespace parlen::audio
