#include "audio/playback_module.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include "audio/alsa_device.h"
#include "audio/wav_file.h"

namespace parlen::audio {

namespace {

// How often play-out is checked: the end of a task and a stop are both noticed within a step.
constexpr std::chrono::milliseconds PLAY_OUT_STEP(5);
// How much still to play when a queued task takes over the running stream: enough for the
// playback thread to be late by many steps before the device runs dry.
constexpr std::chrono::milliseconds HANDOVER_MARGIN(100);
// The longest wait for room in the device's buffer before the writer looks at stop() again.
constexpr std::chrono::milliseconds WRITE_WAIT(50);
// A device whose delay has not moved for this long while it runs has stalled, not slowed.
constexpr std::chrono::milliseconds STALL_TIME(200);
// Periods of silence written to a stalled device before it is given up.
constexpr int STALL_FILLS = 2;

const std::string SEPARATOR = "========================================";

void say(const std::string& line) {
    std::cout << line << std::flush;
}

std::string sizeText(snd_pcm_uframes_t frames, uint32_t sample_rate) {
    return std::to_string(frames) + " frames (" + std::to_string(frames * 1000 / sample_rate) + "ms)\n";
}

}  // namespace

bool PlaybackTask::operator<(const PlaybackTask& other) const {
    if (priority != other.priority) {
        return static_cast<int32_t>(priority) < static_cast<int32_t>(other.priority);
    }
    return task_id > other.task_id;
}

AudioPlaybackModule::AudioPlaybackModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels)
    : device_name_(device_name), sample_rate_(sample_rate), channels_(channels) {}

AudioPlaybackModule::~AudioPlaybackModule() {
    stop();
    closeAlsaDevice(pcm_handle_);
}

uint64_t AudioPlaybackModule::play(const std::vector<int16_t>& samples, common::PlaybackPriority priority) {
    if (!is_running_) {
        std::lock_guard<std::mutex> start_lock(start_mutex_);
        if (!is_running_) {
            return startWith(samples, priority);
        }
    }
    return enqueue(samples, priority);
}

bool AudioPlaybackModule::playFile(const std::string& path, common::PlaybackPriority priority) {
    std::vector<int16_t> samples;
    if (!loadWavFile(path, sample_rate_, channels_, samples)) {
        std::cerr << "Failed to load WAV file: " + path + "\n";
        return false;
    }
    return play(samples, priority) != 0;
}

void AudioPlaybackModule::stop() {
    say("[Playback Stop] Called, setting is_running_=false\n");
    std::lock_guard<std::mutex> start_lock(start_mutex_);
    if (!is_running_.exchange(false)) {
        say("[Playback Stop] Already stopped, returning\n");
        return;
    }
    say("[Playback Stop] Notifying playback thread via condition variable\n");
    {
        // Taken so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard<std::mutex> lock(queue_mutex_);
    }
    queue_cv_.notify_all();
    if (pcm_handle_ != nullptr) {
        say("[Playback Stop] Calling snd_pcm_drop() to interrupt drain\n");
        snd_pcm_drop(pcm_handle_);
        say("[Playback Stop] snd_pcm_drop() completed\n");
    }
    if (playback_thread_.joinable()) {
        say("[Playback Stop] Waiting for playback thread to join...\n");
        playback_thread_.join();
        say("[Playback Stop] Playback thread joined successfully\n");
    }
    say("[Playback Stop] Keeping ALSA device open for next playback\n");
    say("[Playback Stop] Stop completed\n");
}

void AudioPlaybackModule::clearQueue() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    task_queue_.clear();
}

bool AudioPlaybackModule::isPlaying() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    const bool playing = is_playing_;
    const bool busy = playing || !task_queue_.empty();
    say(std::string("[isPlaying Check] is_playing_=") + (playing ? "TRUE" : "FALSE") +
        ", queue_size=" + std::to_string(task_queue_.size()) + ", result=" + (busy ? "TRUE (busy)" : "FALSE (idle)") +
        "\n");
    return busy;
}

void AudioPlaybackModule::setVolume(float volume) {
    // Written so that NaN becomes 0.0: it would make every scaled sample undefined.
    volume_ = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;
}

uint64_t AudioPlaybackModule::playedOutAtMs() const {
    return played_out_at_ms_;
}

void AudioPlaybackModule::setPlaybackCompleteCallback(CompleteCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    complete_callback_ = std::move(callback);
}

// The task is queued before the thread starts, so that it competes by priority with tasks an
// earlier stop() left queued rather than racing the new thread for the first turn.
uint64_t AudioPlaybackModule::startWith(const std::vector<int16_t>& samples, common::PlaybackPriority priority) {
    closeAlsaDevice(pcm_handle_);
    if (!openDevice()) {
        return 0;
    }
    const uint64_t task_id = enqueue(samples, priority);
    is_running_ = true;
    playback_thread_ = std::thread(&AudioPlaybackModule::playbackLoop, this);
    return task_id;
}

uint64_t AudioPlaybackModule::enqueue(const std::vector<int16_t>& samples, common::PlaybackPriority priority) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    PlaybackTask task;
    task.pcm_data = samples;
    task.priority = priority;
    task.task_id = next_task_id_++;
    task.created_at = std::chrono::system_clock::now();
    const uint64_t task_id = task.task_id;
    task_queue_.push_back(std::move(task));
    std::push_heap(task_queue_.begin(), task_queue_.end());
    queue_cv_.notify_one();
    return task_id;
}

bool AudioPlaybackModule::openDevice() {
    HardwareParams params(nullptr, &snd_pcm_hw_params_free);
    snd_pcm_t* pcm = openAlsaDevice(device_name_, SND_PCM_STREAM_PLAYBACK,
                                    "Cannot open playback device " + device_name_ + ": ", sample_rate_, channels_,
                                    params);
    if (pcm == nullptr) {
        return false;
    }
    snd_pcm_uframes_t buffer_size = sample_rate_ / 2;
    int error = snd_pcm_hw_params_set_buffer_size_near(pcm, params.get(), &buffer_size);
    if (error < 0) {
        printAlsaError("⚠️ Cannot set buffer size (non-fatal): ", error);
    } else {
        say("[ALSA Config] Buffer size set to " + sizeText(buffer_size, sample_rate_));
    }
    snd_pcm_uframes_t period_size = sample_rate_ / 20;
    error = snd_pcm_hw_params_set_period_size_near(pcm, params.get(), &period_size, nullptr);
    if (error < 0) {
        printAlsaError("⚠️ Cannot set period size (non-fatal): ", error);
    } else {
        say("[ALSA Config] Period size set to " + sizeText(period_size, sample_rate_));
    }
    if (!installHardwareParams(pcm, params.get())) {
        return false;
    }
    // Writes never block: on a PipeWire-backed device a writer blocked in snd_pcm_writei is not
    // woken by the drop that stop() issues from its own thread, so stop() would wait forever for
    // the playback thread. The writer waits for room in short steps instead (playSamples).
    error = snd_pcm_nonblock(pcm, 1);
    if (error < 0) {
        printAlsaError("⚠️ Cannot make playback writes non-blocking (non-fatal): ", error);
    }
    pcm_handle_ = pcm;
    return true;
}

void AudioPlaybackModule::playbackLoop() {
    while (is_running_) {
        PlaybackTask task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            if (!task_queue_.empty()) {
                say("[Playback Thread] 📋 Queue size before wait: " + std::to_string(task_queue_.size()) + "\n");
            }
            queue_cv_.wait(lock, [this] { return !is_running_ || !task_queue_.empty(); });
            if (!is_running_) {
                break;
            }
            std::pop_heap(task_queue_.begin(), task_queue_.end());
            task = std::move(task_queue_.back());
            task_queue_.pop_back();
            // Set before the lock is released, so that isPlaying() never sees neither a queued
            // nor a playing task while one is on its way to the device.
            is_playing_ = true;
            say("[Playback Thread] " + SEPARATOR + "\n");
            say("[Playback Thread] 🎵 Dequeued task_id=" + std::to_string(task.task_id) +
                ", remaining in queue: " + std::to_string(task_queue_.size()) + "\n");
            say("[Playback Thread] PCM data size: " + std::to_string(task.pcm_data.size()) + " samples\n");
        }
        say("[Playback Thread] ▶️ Starting playback of task_id=" + std::to_string(task.task_id) + "\n");
        say("[Playback Thread] 🔊 is_playing_ set to TRUE\n");
        const TaskEnd end = playSamples(task.pcm_data);
        // Before the completion is reported: whoever hears of it may read the position at once.
        if (end != TaskEnd::FOLLOWED) {
            played_out_at_ms_ = common::nowMs();
        }
        is_playing_ = false;
        say("[Playback Thread] 🔇 is_playing_ set to FALSE\n");
        if (!is_running_) {
            say("[Playback Thread] ⚠️ Playback stopped, skipping callback for task_id=" +
                std::to_string(task.task_id) + "\n");
            continue;
        }
        say("[Playback Thread] ✅ Playback completed for task_id=" + std::to_string(task.task_id) + "\n");
        say("[Playback Thread] " + SEPARATOR + "\n");
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (complete_callback_) {
            complete_callback_(task.task_id);
        }
    }
    say("[Playback Thread] Exiting normally\n");
}

AudioPlaybackModule::TaskEnd AudioPlaybackModule::playSamples(const std::vector<int16_t>& samples) {
    if (pcm_handle_ == nullptr || samples.empty()) {
        return TaskEnd::CUT;
    }
    std::vector<int16_t> buffer(samples);
    const float volume = volume_;
    if (volume != 1.0f) {
        for (int16_t& sample : buffer) {
            sample = static_cast<int16_t>(static_cast<float>(sample) * volume);
        }
    }
    const snd_pcm_uframes_t frames = buffer.size() / channels_;
    snd_pcm_uframes_t written = 0;
    while (written < frames && is_running_) {
        const snd_pcm_sframes_t result =
            snd_pcm_writei(pcm_handle_, buffer.data() + written * channels_, frames - written);
        if (result == -EAGAIN) {
            // The device's buffer is full: wait for room, briefly, so that stop() is noticed.
            snd_pcm_wait(pcm_handle_, static_cast<int>(WRITE_WAIT.count()));
            continue;
        }
        if (result == -EPIPE) {
            std::cerr << "ALSA underrun occurred\n";
            snd_pcm_prepare(pcm_handle_);
            continue;
        }
        if (result < 0) {
            // A stop drops the stream under the writer; that ends the task, it is no failure.
            if (is_running_) {
                printAlsaError("ALSA write error: ", static_cast<int>(result));
            }
            return TaskEnd::CUT;
        }
        written += static_cast<snd_pcm_uframes_t>(result);
    }
    say("[Playback] All data written to ALSA buffer, checking if should drain...\n");
    if (!is_running_) {
        return TaskEnd::CUT;
    }
    say("[Playback] Still running, starting drain...\n");
    const int outcome = waitUntilPlayedOut();
    if (outcome < 0) {
        say(std::string("[Playback] Drain failed: ") + snd_strerror(outcome) + "\n");
        snd_pcm_prepare(pcm_handle_);
        return TaskEnd::CUT;
    }
    if (!is_running_) {
        // Cut short by stop(), which dropped the stream; the next play() sets the device up anew.
        return TaskEnd::CUT;
    }
    if (outcome > 0) {
        // The pieces of one answer arrive as separate tasks: draining and restarting the device
        // between them would put a hole of several milliseconds at every message boundary.
        return TaskEnd::FOLLOWED;
    }
    say("[Playback] Hardware playback completed\n");
    snd_pcm_drop(pcm_handle_);
    snd_pcm_prepare(pcm_handle_);
    return TaskEnd::PLAYED_OUT;
}

void AudioPlaybackModule::writeSilencePeriod() {
    snd_pcm_uframes_t buffer_frames = 0;
    snd_pcm_uframes_t period_frames = 0;
    if (snd_pcm_get_params(pcm_handle_, &buffer_frames, &period_frames) < 0) {
        return;  // the wait gives the device up after its fills
    }
    const std::vector<int16_t> silence(period_frames * channels_, 0);
    // Non-blocking: a device with no room for it was not starved in the first place.
    snd_pcm_writei(pcm_handle_, silence.data(), period_frames);
}

bool AudioPlaybackModule::taskWaiting() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return !task_queue_.empty();
}

// Waits, in short steps that also notice stop(), until the device has played everything
// written to it. A blocking snd_pcm_drain would do the same, but on a PulseAudio- or
// PipeWire-backed device the drop that stop() issues from its own thread does not end it.
int AudioPlaybackModule::waitUntilPlayedOut() {
    // Progress is the delay going down; it may stand or jitter while the device waits.
    snd_pcm_sframes_t lowest_delay = std::numeric_limits<snd_pcm_sframes_t>::max();
    auto moved_at = std::chrono::steady_clock::now();
    int fills = 0;
    while (is_running_) {
        const snd_pcm_state_t state = snd_pcm_state(pcm_handle_);
        if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP) {
            return 0;
        }
        if (state == SND_PCM_STATE_PREPARED) {
            // Fewer frames written than the start threshold: the device has not started yet.
            const int error = snd_pcm_start(pcm_handle_);
            if (error < 0) {
                return error;
            }
        }
        snd_pcm_sframes_t delay = 0;
        const int error = snd_pcm_delay(pcm_handle_, &delay);
        if (error == -EPIPE) {
            return 0;
        }
        if (error < 0) {
            return error;
        }
        if (delay <= 0) {
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (delay < lowest_delay) {
            lowest_delay = delay;
            moved_at = now;
        } else if (state == SND_PCM_STATE_RUNNING && now - moved_at >= STALL_TIME) {
            // A sound server that ran dry while the device kept running (pieces that came late)
            // plays again only once a start threshold's worth is queued, PulseAudio's
            // prebuffering: a last piece shorter than that would wait for ever. Silence makes
            // up the rest. A device that plays nothing even then is given up, so that the task
            // still ends.
            if (fills == STALL_FILLS) {
                say("[Playback] The device stopped playing; the rest of the task is dropped\n");
                return -EIO;
            }
            writeSilencePeriod();
            ++fills;
            lowest_delay = std::numeric_limits<snd_pcm_sframes_t>::max();
            moved_at = now;
        }
        // The next task is taken only when the device is about to run dry, so that one queued
        // meanwhile still competes by priority (a wake-up prompt overtakes the rest of an answer).
        if (delay <= static_cast<snd_pcm_sframes_t>(sample_rate_ * HANDOVER_MARGIN.count() / 1000) && taskWaiting()) {
            return 1;
        }
        const auto remaining = std::chrono::microseconds(static_cast<int64_t>(delay) * 1000000 / sample_rate_);
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(remaining, PLAY_OUT_STEP));
    }
    return 0;
}

}  // namespace parlen::audio
