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
#include "common/logger.h"

namespace parlen::audio {

namespace {

// How often play-out is checked: the end of a task and a stop are both noticed within a step.
constexpr std::chrono::milliseconds PLAY_OUT_STEP(5);
// How much still to play when a queued task takes over the running stream: enough for the
// playback thread to be late by many steps before the device runs dry.
constexpr std::chrono::milliseconds HANDOVER_MARGIN(100);
// The longest wait for room in the device's buffer before the writer looks at stop() again.
constexpr std::chrono::milliseconds WRITE_WAIT(50);
// Periods of silence written to a device that stopped playing, one every STALL_LIMIT / (fills + 1),
// before it is given up.
constexpr int STALL_FILLS = 2;
constexpr auto STALL_TIME = AudioPlaybackModule::STALL_LIMIT / (STALL_FILLS + 1);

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

struct AudioPlaybackModule::State {
    State(const std::string& device, uint32_t rate, uint8_t channel_count)
        : device_name(device), sample_rate(rate), channels(channel_count), watch("speaker", device) {}

    // How a task left the device: heard to its last sample, handed on to a task queued behind it
    // (the stream runs on, with no gap between the two), cut short by stop(), or failed (the
    // device went wrong or stalled; it is closed).
    enum class TaskEnd { PLAYED_OUT, FOLLOWED, CUT, FAILED };

    // Queues a copy of the samples and returns its task id.
    uint64_t enqueue(const std::vector<int16_t>& samples, common::PlaybackPriority priority);
    void playbackLoop();
    // Plays one task on the device, opening it first when needed.
    TaskEnd playTask(const std::vector<int16_t>& samples);
    // Opens the device unless it is away and its next attempt is not due; false when not open.
    bool openDevice();
    // took_none: the device failed before it took any of the samples.
    TaskEnd playSamples(const std::vector<int16_t>& samples, bool& took_none);
    // 0 when played out or stopped, 1 when another task is queued before the device runs dry,
    // PLAYED_OUT_UNTOLD when only the time says it has played out (the device reported nothing
    // left long before), a negative ALSA error otherwise. Played out means no earlier than
    // `sounded_by`, the moment the task's own samples, from its first write on, can have played.
    static constexpr int PLAYED_OUT_UNTOLD = 2;
    int waitUntilPlayedOut(std::chrono::steady_clock::time_point sounded_by);
    // Writes one period of silence, to get a stalled device playing again.
    void writeSilencePeriod();
    bool taskWaiting() const;
    // The device failed: it is closed and tried again by a later task.
    TaskEnd fail(const std::string& failure);

    const std::string device_name;
    const uint32_t sample_rate;
    const uint8_t channels;
    DeviceWatch watch;
    std::atomic<bool> is_running{false};
    std::atomic<bool> is_playing{false};
    std::vector<PlaybackTask> task_queue;  // a max-heap under PlaybackTask::operator<
    mutable std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::atomic<float> volume{1.0f};
    std::atomic<uint64_t> next_task_id{1};
    std::atomic<uint64_t> played_out_at_ms{0};
    CompleteCallback complete_callback;  // guarded by callback_mutex
    std::mutex callback_mutex;
    // The playback thread's only.
    std::unique_ptr<WatchedPcm> device;
    // When a task last found the device closed; the playback thread's only.
    std::chrono::steady_clock::time_point asked_at;
    // When the samples written so far can have played, kept while one task follows another on the
    // running stream: a task's samples play after what its predecessors left in the device. The
    // playback thread's only.
    std::chrono::steady_clock::time_point stream_sounded_by;
};

namespace {

snd_pcm_t* openPlaybackDevice(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                              std::string& failure) {
    HardwareParams params(nullptr, &snd_pcm_hw_params_free);
    snd_pcm_t* pcm = openAlsaDevice(device_name, SND_PCM_STREAM_PLAYBACK,
                                    "Cannot open playback device " + device_name + ": ", sample_rate, channels, params,
                                    failure);
    if (pcm == nullptr) {
        return nullptr;
    }
    snd_pcm_uframes_t buffer_size = sample_rate / 2;
    int error = snd_pcm_hw_params_set_buffer_size_near(pcm, params.get(), &buffer_size);
    if (error < 0) {
        printAlsaError("⚠️ Cannot set buffer size (non-fatal): ", error);
    } else {
        say("[ALSA Config] Buffer size set to " + sizeText(buffer_size, sample_rate));
    }
    snd_pcm_uframes_t period_size = sample_rate / 20;
    error = snd_pcm_hw_params_set_period_size_near(pcm, params.get(), &period_size, nullptr);
    if (error < 0) {
        printAlsaError("⚠️ Cannot set period size (non-fatal): ", error);
    } else {
        say("[ALSA Config] Period size set to " + sizeText(period_size, sample_rate));
    }
    if (!installHardwareParams(pcm, params.get(), failure)) {
        return nullptr;
    }
    // Writes never block: on a PipeWire-backed device a writer blocked in snd_pcm_writei is not
    // woken by a drop from another thread, and a stalled device would hold the writer for good.
    // The writer waits for room in short steps instead (playSamples).
    error = snd_pcm_nonblock(pcm, 1);
    if (error < 0) {
        printAlsaError("⚠️ Cannot make playback writes non-blocking (non-fatal): ", error);
    }
    return pcm;
}

}  // namespace

AudioPlaybackModule::AudioPlaybackModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels)
    : state_(std::make_shared<State>(device_name, sample_rate, channels)) {}

AudioPlaybackModule::~AudioPlaybackModule() {
    stop();
    // A thread left behind by stop() must not call a callback whose owner may be gone.
    setPlaybackCompleteCallback({});
}

std::shared_ptr<AudioPlaybackModule::State> AudioPlaybackModule::current() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
}

uint64_t AudioPlaybackModule::play(const std::vector<int16_t>& samples, common::PlaybackPriority priority) {
    const std::shared_ptr<State> state = current();
    if (!state->is_running) {
        std::lock_guard<std::mutex> start_lock(start_mutex_);
        // state_ itself: a stop() meanwhile may have replaced it.
        if (!state_->is_running) {
            return startWith(samples, priority);
        }
    }
    return state->enqueue(samples, priority);
}

bool AudioPlaybackModule::playFile(const std::string& path, common::PlaybackPriority priority) {
    const std::shared_ptr<State> state = current();
    std::vector<int16_t> samples;
    if (!loadWavFile(path, state->sample_rate, state->channels, samples)) {
        std::cerr << "Failed to load WAV file: " + path + "\n";
        return false;
    }
    return play(samples, priority) != 0;
}

void AudioPlaybackModule::stop() {
    say("[Playback Stop] Called, setting is_running_=false\n");
    std::lock_guard<std::mutex> start_lock(start_mutex_);
    if (!state_->is_running.exchange(false)) {
        say("[Playback Stop] Already stopped, returning\n");
        return;
    }
    say("[Playback Stop] Notifying playback thread via condition variable\n");
    {
        // Taken so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard<std::mutex> lock(state_->queue_mutex);
    }
    state_->queue_cv.notify_all();
    // The thread drops what the device still holds itself, within a step of its waits: a drop
    // from this thread would wait for the plug-in's lock, which a hung sound server holds.
    if (playback_thread_.joinable()) {
        say("[Playback Stop] Waiting for playback thread to join...\n");
        const common::DeviceHealth health = state_->watch.health();
        if (playback_thread_.join(STOP_BOUND, health.call != nullptr ? health.call : "the playback loop")) {
            say("[Playback Stop] Playback thread joined successfully\n");
        } else {
            say("[Playback Stop] Playback thread left behind, stuck in the device\n");
            // A new play() starts with a state of its own; the old one stays with the old thread.
            auto fresh = std::make_shared<State>(state_->device_name, state_->sample_rate, state_->channels);
            fresh->volume = state_->volume.load();
            fresh->next_task_id = state_->next_task_id.load();
            {
                std::lock_guard<std::mutex> lock(state_->queue_mutex);
                fresh->task_queue = state_->task_queue;
            }
            {
                std::lock_guard<std::mutex> lock(state_->callback_mutex);
                fresh->complete_callback = std::move(state_->complete_callback);
                state_->complete_callback = {};
            }
            std::lock_guard<std::mutex> lock(state_mutex_);
            state_ = fresh;
        }
    }
    say("[Playback Stop] Stop completed\n");
}

void AudioPlaybackModule::clearQueue() {
    const std::shared_ptr<State> state = current();
    std::lock_guard<std::mutex> lock(state->queue_mutex);
    state->task_queue.clear();
}

bool AudioPlaybackModule::isPlaying() const {
    const std::shared_ptr<State> state = current();
    std::lock_guard<std::mutex> lock(state->queue_mutex);
    const bool playing = state->is_playing;
    const bool busy = playing || !state->task_queue.empty();
    say(std::string("[isPlaying Check] is_playing_=") + (playing ? "TRUE" : "FALSE") +
        ", queue_size=" + std::to_string(state->task_queue.size()) +
        ", result=" + (busy ? "TRUE (busy)" : "FALSE (idle)") + "\n");
    return busy;
}

void AudioPlaybackModule::setVolume(float volume) {
    const std::shared_ptr<State> state = current();
    // Written so that NaN becomes 0.0: it would make every scaled sample undefined.
    state->volume = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;
}

uint64_t AudioPlaybackModule::playedOutAtMs() const {
    const std::shared_ptr<State> state = current();
    return state->played_out_at_ms;
}

common::DeviceHealth AudioPlaybackModule::deviceHealth() const {
    const std::shared_ptr<State> state = current();
    return state->watch.health();
}

void AudioPlaybackModule::setPlaybackCompleteCallback(CompleteCallback callback) {
    const std::shared_ptr<State> state = current();
    std::lock_guard<std::mutex> lock(state->callback_mutex);
    state->complete_callback = std::move(callback);
}

// The task is queued before the thread starts, so that it competes by priority with tasks an
// earlier stop() left queued rather than racing the new thread for the first turn.
uint64_t AudioPlaybackModule::startWith(const std::vector<int16_t>& samples, common::PlaybackPriority priority) {
    const uint64_t task_id = state_->enqueue(samples, priority);
    state_->is_running = true;
    playback_thread_.start([state = state_] { state->playbackLoop(); });
    return task_id;
}

uint64_t AudioPlaybackModule::State::enqueue(const std::vector<int16_t>& samples,
                                            common::PlaybackPriority priority) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    PlaybackTask task;
    task.pcm_data = samples;
    task.priority = priority;
    task.task_id = next_task_id++;
    task.created_at = std::chrono::system_clock::now();
    const uint64_t task_id = task.task_id;
    task_queue.push_back(std::move(task));
    std::push_heap(task_queue.begin(), task_queue.end());
    queue_cv.notify_one();
    return task_id;
}

void AudioPlaybackModule::State::playbackLoop() {
    while (is_running) {
        PlaybackTask task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            if (!task_queue.empty()) {
                say("[Playback Thread] 📋 Queue size before wait: " + std::to_string(task_queue.size()) + "\n");
            }
            queue_cv.wait(lock, [this] { return !is_running || !task_queue.empty(); });
            if (!is_running) {
                break;
            }
            std::pop_heap(task_queue.begin(), task_queue.end());
            task = std::move(task_queue.back());
            task_queue.pop_back();
            // Set before the lock is released, so that isPlaying() never sees neither a queued
            // nor a playing task while one is on its way to the device.
            is_playing = true;
            say("[Playback Thread] " + SEPARATOR + "\n");
            say("[Playback Thread] 🎵 Dequeued task_id=" + std::to_string(task.task_id) +
                ", remaining in queue: " + std::to_string(task_queue.size()) + "\n");
            say("[Playback Thread] PCM data size: " + std::to_string(task.pcm_data.size()) + " samples\n");
        }
        say("[Playback Thread] ▶️ Starting playback of task_id=" + std::to_string(task.task_id) + "\n");
        say("[Playback Thread] 🔊 is_playing_ set to TRUE\n");
        const TaskEnd end = playTask(task.pcm_data);
        // Before the completion is reported: whoever hears of it may read the position at once.
        if (end != TaskEnd::FOLLOWED) {
            played_out_at_ms = common::nowMs();
            stream_sounded_by = {};
        }
        is_playing = false;
        say("[Playback Thread] 🔇 is_playing_ set to FALSE\n");
        if (!is_running) {
            say("[Playback Thread] ⚠️ Playback stopped, skipping callback for task_id=" +
                std::to_string(task.task_id) + "\n");
            continue;
        }
        const bool heard = end == TaskEnd::PLAYED_OUT || end == TaskEnd::FOLLOWED;
        if (heard) {
            say("[Playback Thread] ✅ Playback completed for task_id=" + std::to_string(task.task_id) + "\n");
        } else {
            say("[Playback Thread] ❌ Playback given up for task_id=" + std::to_string(task.task_id) + "\n");
        }
        say("[Playback Thread] " + SEPARATOR + "\n");
        std::lock_guard<std::mutex> lock(callback_mutex);
        if (complete_callback) {
            complete_callback(task.task_id, heard);
        }
    }
    if (device && device->get() != nullptr) {
        // Cut short by stop(): what the device still holds is not played. The device stays open,
        // ready for the next play(); closing it at once lets PipeWire's plug-in play out part of
        // what it held.
        device->call("snd_pcm_drop", [](snd_pcm_t* pcm) {
            snd_pcm_drop(pcm);
            return snd_pcm_prepare(pcm);
        });
    }
    say("[Playback Thread] Exiting normally\n");
}

AudioPlaybackModule::State::TaskEnd AudioPlaybackModule::State::playTask(const std::vector<int16_t>& samples) {
    if (samples.empty()) {
        return TaskEnd::PLAYED_OUT;
    }
    if (!device) {
        device = std::make_unique<WatchedPcm>(watch);
    }
    // A device left open after the last task may have died meanwhile (the sound server
    // restarted while the speaker was silent): found out at the first write, it is opened again
    // at once, and the task plays on the new one instead of being lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (device->get() == nullptr && !openDevice()) {
            return TaskEnd::FAILED;
        }
        bool took_none = false;
        const TaskEnd end = playSamples(samples, took_none);
        if (end != TaskEnd::FAILED || !took_none) {
            return end;
        }
    }
    return TaskEnd::FAILED;
}

bool AudioPlaybackModule::State::openDevice() {
    // The back-off spaces the attempts of tasks that come one after another, as an answer's
    // pieces do; a task that comes after a pause in which nothing was asked of the speaker is
    // tried at once, so that the first prompt or answer after the sound server's return plays
    // instead of being given up for a step of the back-off that began while the server was away.
    const auto now = std::chrono::steady_clock::now();
    const bool after_pause = now - asked_at >= DeviceWatch::FIRST_RETRY;
    asked_at = now;
    if (!after_pause && watch.untilRetry().count() > 0) {
        say("[Playback] The speaker is away: the task is given up\n");
        return false;
    }
    std::string failure;
    const auto open = [this](std::string& why) { return openPlaybackDevice(device_name, sample_rate, channels, why); };
    if (!device->open(open, failure)) {
        if (watch.health().down_since_ms == 0) {
            std::cerr << failure + "\n";
        }
        watch.failed(failure);
        return false;
    }
    watch.opened();
    return true;
}

AudioPlaybackModule::State::TaskEnd AudioPlaybackModule::State::fail(const std::string& failure) {
    device->close();
    watch.failed(failure);
    return TaskEnd::FAILED;
}

AudioPlaybackModule::State::TaskEnd AudioPlaybackModule::State::playSamples(const std::vector<int16_t>& samples,
                                                                           bool& took_none) {
    std::vector<int16_t> buffer(samples);
    const float gain = volume;
    if (gain != 1.0f) {
        for (int16_t& sample : buffer) {
            sample = static_cast<int16_t>(static_cast<float>(sample) * gain);
        }
    }
    const snd_pcm_uframes_t frames = buffer.size() / channels;
    snd_pcm_uframes_t written = 0;
    auto progressed_at = std::chrono::steady_clock::now();
    // After a handover the device may still hold much of the task before (a prompt followed at once
    // by an answer): taken from the first write alone, this task would count as played out while
    // the sound server still holds its last part, and the drop that ends it would cut that off.
    stream_sounded_by = std::max(stream_sounded_by, progressed_at) +
                        std::chrono::microseconds(static_cast<int64_t>(frames) * 1000000 / sample_rate);
    const auto sounded_by = stream_sounded_by;
    // Recovered since the last samples were taken: the first recovery retries at once.
    bool recovered = false;
    while (written < frames && is_running) {
        const int16_t* from = buffer.data() + written * channels;
        const snd_pcm_uframes_t left = frames - written;
        const snd_pcm_sframes_t result =
            device->call("snd_pcm_writei", [from, left](snd_pcm_t* pcm) { return snd_pcm_writei(pcm, from, left); });
        if (result > 0) {
            written += static_cast<snd_pcm_uframes_t>(result);
            progressed_at = std::chrono::steady_clock::now();
            recovered = false;
            continue;
        }
        if (result < 0 && result != -EAGAIN) {
            const int error = static_cast<int>(result);
            if (error == -EPIPE) {
                std::cerr << "ALSA underrun occurred\n";
            }
            // ALSA's own recovery from an underrun, a suspend or an interrupted call.
            if (device->call("snd_pcm_recover", [error](snd_pcm_t* pcm) { return snd_pcm_recover(pcm, error, 1); }) <
                0) {
                const std::string failure = alsaErrorText("ALSA write error: ", error);
                std::cerr << failure + "\n";
                took_none = written == 0;
                return fail(failure);
            }
            if (!recovered) {
                recovered = true;
                continue;
            }
        }
        // No samples taken: the buffer is full, or a recovery that lets nothing through (PipeWire's
        // plug-in reports an underrun at every write once its server is gone). A device that takes
        // nothing for STALL_LIMIT has stalled (a suspended sink, a stuck or vanished server): the
        // task is given up rather than held for ever.
        const auto stalled_for = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - progressed_at);
        if (stalled_for >= STALL_LIMIT) {
            say("[Playback] The device took no samples for " + std::to_string(stalled_for.count()) +
                " ms; the rest of the task is dropped\n");
            took_none = written == 0;
            return fail("the speaker took no samples for " + std::to_string(stalled_for.count()) + " ms");
        }
        if (result == -EAGAIN || result == 0) {
            // Waits for room, briefly, so that stop() is noticed.
            device->call("snd_pcm_wait",
                         [](snd_pcm_t* pcm) { return snd_pcm_wait(pcm, static_cast<int>(WRITE_WAIT.count())); });
        } else {
            std::this_thread::sleep_for(PLAY_OUT_STEP);
        }
    }
    say("[Playback] All data written to ALSA buffer, checking if should drain...\n");
    if (!is_running) {
        return TaskEnd::CUT;
    }
    say("[Playback] Still running, starting drain...\n");
    const int outcome = waitUntilPlayedOut(sounded_by);
    if (outcome < 0) {
        const std::string failure = alsaErrorText("Drain failed: ", outcome);
        say("[Playback] " + failure + "\n");
        return fail(failure);
    }
    if (!is_running) {
        // Cut short by stop(); the thread drops the stream as it ends.
        return TaskEnd::CUT;
    }
    if (outcome == 1) {
        // The pieces of one answer arrive as separate tasks: draining and restarting the device
        // between them would put a hole of several milliseconds at every message boundary.
        return TaskEnd::FOLLOWED;
    }
    say("[Playback] Hardware playback completed\n");
    if (outcome == PLAYED_OUT_UNTOLD) {
        // The sound server may still hold some of it (one that had to start the stream anew
        // starts late on a loaded machine): not dropped, it plays out by itself, and the next
        // task's first write recovers the stream.
        return TaskEnd::PLAYED_OUT;
    }
    device->call("snd_pcm_drop", [](snd_pcm_t* pcm) {
        snd_pcm_drop(pcm);
        return snd_pcm_prepare(pcm);
    });
    return TaskEnd::PLAYED_OUT;
}

void AudioPlaybackModule::State::writeSilencePeriod() {
    device->call("snd_pcm_writei", [this](snd_pcm_t* pcm) {
        snd_pcm_uframes_t buffer_frames = 0;
        snd_pcm_uframes_t period_frames = 0;
        if (snd_pcm_get_params(pcm, &buffer_frames, &period_frames) < 0) {
            return 0;  // the wait gives the device up after its fills
        }
        const std::vector<int16_t> silence(period_frames * channels, 0);
        // Non-blocking: a device with no room for it was not starved in the first place.
        snd_pcm_writei(pcm, silence.data(), period_frames);
        return 0;
    });
}

bool AudioPlaybackModule::State::taskWaiting() const {
    std::lock_guard<std::mutex> lock(queue_mutex);
    return !task_queue.empty();
}

// Waits, in short steps that also notice stop(), until the device has played everything
// written to it. A blocking snd_pcm_drain would do the same, but on a PulseAudio- or
// PipeWire-backed device a drop from another thread does not end it.
int AudioPlaybackModule::State::waitUntilPlayedOut(std::chrono::steady_clock::time_point sounded_by) {
    // Progress is the delay going down; it may stand or jitter while the device waits.
    snd_pcm_sframes_t lowest_delay = std::numeric_limits<snd_pcm_sframes_t>::max();
    auto moved_at = std::chrono::steady_clock::now();
    int fills = 0;
    bool told_empty_early = false;
    while (is_running) {
        snd_pcm_sframes_t delay = 0;
        snd_pcm_state_t state = SND_PCM_STATE_OPEN;
        const int error = device->call("snd_pcm_delay", [&delay, &state](snd_pcm_t* pcm) {
            state = snd_pcm_state(pcm);
            if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP) {
                return 0;
            }
            if (state == SND_PCM_STATE_PREPARED) {
                // Fewer frames written than the start threshold: the device has not started yet.
                const int started = snd_pcm_start(pcm);
                if (started < 0) {
                    return started;
                }
            }
            return snd_pcm_delay(pcm, &delay);
        });
        if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SETUP || error == -EPIPE) {
            return 0;
        }
        if (error < 0) {
            return error;
        }
        const auto now = std::chrono::steady_clock::now();
        if (delay <= 0) {
            if (now >= sounded_by) {
                return told_empty_early ? PLAYED_OUT_UNTOLD : 0;
            }
            told_empty_early = true;
            // Too soon to be true: PulseAudio's plug-in reports no delay at all for samples
            // written to a stream that had run dry for half a second or more, while the server
            // still holds them to play. Dropped now, they would never sound.
            if (taskWaiting()) {
                return 1;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(sounded_by - now, PLAY_OUT_STEP));
            continue;
        }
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
        if (delay <= static_cast<snd_pcm_sframes_t>(sample_rate * HANDOVER_MARGIN.count() / 1000) && taskWaiting()) {
            return 1;
        }
        const auto remaining = std::chrono::microseconds(static_cast<int64_t>(delay) * 1000000 / sample_rate);
        std::this_thread::sleep_for(std::min<std::chrono::microseconds>(remaining, PLAY_OUT_STEP));
    }
    return 0;
}

}  // namespace parlen::audio
