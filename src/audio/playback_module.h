#pragma once

// Speaker output on an ALSA device: PCM buffers and WAV prompts queue as tasks by priority and
// play one at a time on a playback thread of the module's own, which opens the device. Diagnostics
// go to standard output and standard error; the device's coming and going also to the log.
//
// The device may go away and come back (a sound server restarted, a USB device re-plugged): an
// error that ALSA's recovery cannot mend, or a device that stops taking samples, gives the task up
// (its completion reported, not heard) and closes the device; the next task opens it again, at
// once after a device that worked, then with the back-off of DeviceWatch, and tasks that come
// while the device is away are given up at once. No caller waits on the device.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device_thread.h"
#include "audio/device_watch.h"
#include "common/interfaces.h"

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
    using CompleteCallback = common::IAudioPlayback::CompleteCallback;

    // Opens nothing; the first play() starts the playback thread, which opens the device.
    AudioPlaybackModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels);
    ~AudioPlaybackModule() override;

    AudioPlaybackModule(const AudioPlaybackModule&) = delete;
    AudioPlaybackModule& operator=(const AudioPlaybackModule&) = delete;

    // Queues a copy of the interleaved samples and returns its task id (1, 2, ...). When not
    // running it starts the playback thread. Makes no driver call. Any thread.
    uint64_t play(const std::vector<int16_t>& samples, common::PlaybackPriority priority) override;

    // Loads a 16-bit PCM WAV file (converted to the module's rate and channels when its own
    // differ) and queues it; false with a line on standard error when it cannot be loaded.
    bool playFile(const std::string& path, common::PlaybackPriority priority) override;

    // Ends the playback thread and cuts the current task short without its completion callback.
    // Pending tasks stay queued for the next play(). Returns within a few milliseconds plus the
    // rest of the completion callback, if one is running; within STOP_BOUND even when the thread
    // is stuck inside a driver call (the thread is then left behind, logged, and calls no
    // callback any more). Not from the completion callback.
    void stop() override;

    // Discards the pending tasks; the one playing goes on.
    void clearQueue() override;

    // True while a task plays or tasks are queued.
    bool isPlaying() const override;

    // Gain for the tasks played from now on, clamped to 0.0 to 1.0.
    void setVolume(float volume) override;

    // Called on the playback thread after each task played to its end, or given up, while
    // running; with the callback lock held, so the callback must not call
    // setPlaybackCompleteCallback, stop or play.
    void setPlaybackCompleteCallback(CompleteCallback callback) override;

    // Taken on the playback thread once the device reports a task played out (checked every few
    // milliseconds, so it is at most that late), or once stop() has cut the task short, or the
    // task was given up. A task followed at once by the next one does not count as played out:
    // the next one's end does.
    uint64_t playedOutAtMs() const override;

    common::DeviceHealth deviceHealth() const override;

    // A device that takes no samples, or plays none of what it holds, for this long has stalled.
    static constexpr std::chrono::milliseconds STALL_LIMIT{600};
    static constexpr std::chrono::milliseconds STOP_BOUND{500};

private:
    // Everything the playback thread uses, shared with it: a thread left behind by stop() keeps it.
    struct State;
    // With start_mutex_ held, while not running: queues the task, then starts the thread.
    uint64_t startWith(const std::vector<int16_t>& samples, common::PlaybackPriority priority);

    // The state of the thread now serving the queue: replaced by stop() when it leaves a thread
    // behind, under state_mutex_ (and start_mutex_); current() from any thread.
    std::shared_ptr<State> current() const;
    std::shared_ptr<State> state_;
    mutable std::mutex state_mutex_;
    DeviceThread playback_thread_{"playback"};
    // Serialises starting (in play) with stop, so that racing callers start one thread. Never
    // taken by the playback thread.
    std::mutex start_mutex_;
};

}  // namespace parlen::audio
