/*
 * Reads a microphone through ALSA on a thread of its own and hands fixed-size packets to a
 * callback. The thread opens the device, waits for data in bounded steps, fills a packet,
 * resamples it if the device runs at another rate, and delivers it; on failure it closes the
 * device and tries again after a back-off. What the thread needs lives in a shared Run, not in the
 * module, so that a thread stuck in a driver call can outlast the module. Stopping sets a flag,
 * waits a bounded time and, if need be, cuts the Run's link to its owner.
 */
#include "audio/capture_module.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <alsa/asoundlib.h>

#include "audio/alsa_device.h"
#include "audio/pcm_conversion.h"
#include "common/logger.h"

namespace parlen::audio {

namespace {

// Packet statistics are shared by every capture module of the process.
struct CaptureStatistics {
    std::mutex mutex;
    uint64_t packets_since_report = 0;
    bool started = false;
    std::chrono::steady_clock::time_point last_report;
};

CaptureStatistics& statistics() {
    static CaptureStatistics instance;
    return instance;
}

// Counts a delivered packet and logs the total about every five seconds. The report is triggered
// by packets, so none is logged while no audio arrives.
void countPacket(const common::AudioPacket& packet) {
    CaptureStatistics& stats = statistics();
    std::lock_guard<std::mutex> lock(stats.mutex);
    ++stats.packets_since_report;
    const auto now = std::chrono::steady_clock::now();
    // The first packet only starts the clock; otherwise the interval would be measured from the
    // clock's epoch.
    if (!stats.started) {
        stats.started = true;
        stats.last_report = now;
    }
    // The cast drops fractions: 4999 ms counts as 4 and does not report, 5000 ms counts as 5 and
    // does.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - stats.last_report).count() > 4) {
        common::Logger::getInstance().debug(
            "[Audio Capture] Captured " + std::to_string(stats.packets_since_report) +
            " packets in last 5s, current packet: seq=" + std::to_string(packet.sequence) +
            ", size=" + std::to_string(packet.data.size()) + " bytes");
        stats.packets_since_report = 0;
        stats.last_report = now;
    }
}

// Longest wait for the device before the capture thread looks at the stop flag again.
constexpr int WAIT_BOUND_MS = 50;
constexpr auto BACKOFF_STEP = std::chrono::milliseconds(WAIT_BOUND_MS);

}  // namespace

// The state of one start-to-stop span, held jointly by the module and its thread. The settings are
// copies, so the loop reads nothing from the module except through owner.
struct AudioCaptureModule::Run {
    std::string device_name;
    uint32_t sample_rate;
    uint8_t channels;
    uint32_t frames_per_packet;
    std::shared_ptr<DeviceWatch> watch;
    std::shared_ptr<std::atomic<uint64_t>> sequence;
    std::atomic<bool> stop{false};
    // Held while a packet is handed over; stop() takes it to part with the run.
    std::mutex deliver_mutex;
    AudioCaptureModule* owner = nullptr;  // guarded by deliver_mutex; null once parted
};

namespace {

// granted_rate: the rate the device runs at, which hardware that offers only other rates (much of
// it runs at 48 kHz only) sets to the nearest it has.
snd_pcm_t* openCaptureDevice(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                             uint32_t frames_per_packet, unsigned int& granted_rate, std::string& failure) {
    HardwareParams params(nullptr, &snd_pcm_hw_params_free);
    snd_pcm_t* pcm = openAlsaDevice(device_name, SND_PCM_STREAM_CAPTURE, "Cannot open audio device " + device_name + ": ",
                                    sample_rate, channels, params, failure);
    if (pcm == nullptr) {
        return nullptr;
    }
    // The device may choose another period than this; the capture loop therefore counts frames
    // itself and does not rely on a read bringing a whole packet.
    snd_pcm_uframes_t period = frames_per_packet;
    int error = snd_pcm_hw_params_set_period_size_near(pcm, params.get(), &period, nullptr);
    if (error < 0) {
        failure = alsaErrorText("Cannot set period size: ", error);
        snd_pcm_close(pcm);
        return nullptr;
    }
    // No close here, unlike the steps around it: installHardwareParams has already closed the
    // device on failure.
    if (!installHardwareParams(pcm, params.get(), failure)) {
        return nullptr;
    }
    int direction = 0;
    granted_rate = sample_rate;
    // Falls back to the requested rate when the device does not tell, which means that no
    // conversion is set up.
    if (snd_pcm_hw_params_get_rate(params.get(), &granted_rate, &direction) < 0 || granted_rate == 0) {
        granted_rate = sample_rate;
    }
    // Reads never block: the capture loop waits for data itself, for a bounded time, so that a
    // device that stops delivering without an error cannot hold stop() up.
    error = snd_pcm_nonblock(pcm, 1);
    if (error < 0) {
        failure = alsaErrorText("Cannot set non-blocking mode: ", error);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// A packet of frames_per_packet frames from `samples`, at the service's rate; its number is
// given when it is handed over.
common::AudioPacket makePacket(const int16_t* samples, uint32_t frames_per_packet, uint32_t sample_rate,
                               uint8_t channels) {
    common::AudioPacket packet;
    // The size is in bytes: 320 frames of 2 channels take 320 * 2 * 2 = 1280 bytes.
    packet.data.resize(static_cast<size_t>(frames_per_packet) * channels * sizeof(int16_t));
    std::memcpy(packet.data.data(), samples, packet.data.size());
    packet.timestamp = common::nowMs();
    packet.sample_rate = sample_rate;
    packet.channels = channels;
    return packet;
}

}  // namespace

AudioCaptureModule::AudioCaptureModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                                       uint32_t frames_per_packet)
    : device_name_(device_name),
      sample_rate_(sample_rate),
      channels_(channels),
      frames_per_packet_(frames_per_packet),
      watch_(std::make_shared<DeviceWatch>("microphone", device_name)),
      sequence_counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

AudioCaptureModule::~AudioCaptureModule() {
    stop();
}

bool AudioCaptureModule::start() {
    // The exchange makes a second start() fail without touching the running capture.
    if (is_capturing_.exchange(true)) {
        return false;
    }
    auto run = std::make_shared<Run>();
    run->device_name = device_name_;
    run->sample_rate = sample_rate_;
    run->channels = channels_;
    run->frames_per_packet = frames_per_packet_;
    run->watch = watch_;
    // The counter belongs to the module and is shared with successive runs, so packet numbers go
    // on after a stop and a new start.
    run->sequence = sequence_counter_;
    run->owner = this;
    run_ = run;
    // The lambda holds its own reference to the run, which keeps it alive after stop() has dropped
    // the module's.
    capture_thread_.start([run] { captureLoop(run); });
    return true;
}

void AudioCaptureModule::stop() {
    if (!is_capturing_.exchange(false)) {
        return;
    }
    run_->stop = true;
    // Read before the wait, so that the driver call the thread is in can be named if it does not
    // end in time.
    const common::DeviceHealth health = watch_->health();
    if (!capture_thread_.join(STOP_BOUND, health.call != nullptr ? health.call : "the capture loop")) {
        // After this the thread hands nothing over: the module may go while it is stuck.
        std::lock_guard<std::mutex> lock(run_->deliver_mutex);
        run_->owner = nullptr;
    }
    run_.reset();
    watch_->reset();
}

bool AudioCaptureModule::isCapturing() const {
    // False also while capture is started but the device is down or has not delivered yet.
    return is_capturing_ && watch_->up();
}

common::DeviceHealth AudioCaptureModule::deviceHealth() const {
    return watch_->health();
}

void AudioCaptureModule::setAudioCallback(AudioCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    audio_callback_ = std::move(callback);
}

// Runs on the capture thread until stopped. One pass opens the device if there is none, waits at
// most WAIT_BOUND_MS for data, and then either handles a failure or adds the frames to the current
// packet. It is static in effect: the module is reached only in deliver(), under the run's mutex.
void AudioCaptureModule::captureLoop(const std::shared_ptr<Run>& run) {
    std::vector<int16_t> buffer(static_cast<size_t>(run->frames_per_packet) * run->channels);
    WatchedPcm device(*run->watch);
    // Where the device runs at another rate than the service's: its audio resampled, and
    // converted samples not yet handed over as a whole packet.
    std::unique_ptr<PcmConverter> converter;
    std::vector<int16_t> converted;
    // Frames of the packet being filled; a read may bring part of a packet.
    snd_pcm_uframes_t filled = 0;
    auto opened_at = std::chrono::steady_clock::now();
    auto last_data = opened_at;
    while (!run->stop) {
        if (device.get() == nullptr) {
            // Waits out the back-off in short steps, so that stop() is noticed.
            for (auto left = run->watch->untilRetry(); left.count() > 0 && !run->stop;
                 left = run->watch->untilRetry()) {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(BACKOFF_STEP)));
            }
            if (run->stop) {
                break;
            }
            std::string failure;
            unsigned int granted_rate = run->sample_rate;
            const auto open = [&run, &granted_rate](std::string& why) {
                return openCaptureDevice(run->device_name, run->sample_rate, run->channels, run->frames_per_packet,
                                         granted_rate, why);
            };
            if (!device.open(open, failure)) {
                // Asked before the watch is told of this failure, so that repeated attempts during
                // one outage do not print the same message again.
                if (run->watch->health().down_since_ms == 0) {
                    std::cerr << failure + "\n";
                }
                run->watch->failed(failure);
                continue;
            }
            // What was left from before the outage is dropped, since audio on both sides of the
            // gap must not share a packet. The silence clock starts anew as well.
            filled = 0;
            opened_at = std::chrono::steady_clock::now();
            last_data = opened_at;
            converted.clear();
            converter.reset();
            if (granted_rate != run->sample_rate) {
                std::cout << "[Audio Capture] " + run->device_name + " records at " + std::to_string(granted_rate) +
                                 " Hz, not " + std::to_string(run->sample_rate) + " Hz: converting to " +
                                 std::to_string(run->sample_rate) + " Hz\n";
                converter = std::make_unique<PcmConverter>(granted_rate, run->channels, run->sample_rate, run->channels);
            }
        }

        std::string failure;
        const int ready = device.call("snd_pcm_wait", [](snd_pcm_t* pcm) {
            // A capture stream gathers data only once it is started. It is merely prepared after
            // opening and again after a recovery, so this is checked before each wait.
            if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
                snd_pcm_start(pcm);
            }
            return snd_pcm_wait(pcm, WAIT_BOUND_MS);
        });
        // Stays 0 when the wait times out, which leads to the silence check below and not to an
        // error.
        snd_pcm_sframes_t frames = 0;
        if (ready > 0) {
            // Continues behind the frames already read; the offset is in samples, so 100 frames of
            // 2 channels skip 200.
            int16_t* into = buffer.data() + filled * run->channels;
            const snd_pcm_uframes_t wanted = run->frames_per_packet - filled;
            frames = device.call("snd_pcm_readi", [into, wanted](snd_pcm_t* pcm) { return snd_pcm_readi(pcm, into, wanted); });
        } else if (ready < 0) {
            frames = ready;
        }
        // The device was reported ready but had nothing to read: treated like a timeout.
        if (frames == -EAGAIN) {
            frames = 0;
        }
        if (frames < 0) {
            if (frames == -EPIPE) {
                std::cerr << "ALSA buffer overrun occurred\n";
            }
            // An error such as an overrun loses audio, so the partly filled packet is dropped and
            // not continued across the gap.
            filled = 0;
            const int error = static_cast<int>(frames);
            // ALSA's own recovery from an overrun, a suspend or an interrupted call.
            if (device.call("snd_pcm_recover", [error](snd_pcm_t* pcm) { return snd_pcm_recover(pcm, error, 1); }) < 0) {
                failure = alsaErrorText("ALSA read error: ", static_cast<int>(frames));
                std::cerr << failure + "\n";
            }
            // After a successful recovery failure is still empty, so the silence check runs too. A
            // device that recovers again and again without delivering is thereby closed in the
            // end.
            frames = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (frames > 0) {
            last_data = now;
        } else if (failure.empty()) {
            // Before the first data the watch is not up, and a limit of its own applies to that
            // wait.
            const bool delivered = run->watch->up();
            if (now - last_data >= (delivered ? SILENCE_LIMIT : FIRST_DATA_LIMIT)) {
                failure = std::string("no audio for ") +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_data).count()) +
                          " ms" + (delivered ? "" : " since it was opened");
            }
        }
        if (!failure.empty()) {
            device.close();
            run->watch->failed(failure);
            // Back to the top without a device, where the back-off is waited out before the next
            // attempt.
            continue;
        }
        if (frames == 0) {
            continue;
        }
        // The device counts as up from its first audio, not from a successful open, so one that
        // opens but stays silent is not reported as working.
        if (!run->watch->up()) {
            run->watch->opened();
        }
        filled += static_cast<snd_pcm_uframes_t>(frames);
        if (filled < run->frames_per_packet) {
            continue;
        }
        filled = 0;
        if (!converter) {
            if (!deliver(*run, makePacket(buffer.data(), run->frames_per_packet, run->sample_rate, run->channels))) {
                break;
            }
            continue;
        }
        // A packet's worth of device frames gives another number of frames at the service's rate.
        // With 320 frames, a device at 48000 Hz and a service at 16000 Hz, one pass yields about
        // 107, so some three passes fill a packet; from 8000 Hz one pass yields about 640, enough
        // for two.
        converter->convert(buffer.data(), run->frames_per_packet, converted);
        size_t taken = 0;
        bool delivering = true;
        // The buffer's size is one packet in samples, all channels included, so packets are cut at
        // frame boundaries.
        for (; delivering && converted.size() - taken >= buffer.size(); taken += buffer.size()) {
            delivering = deliver(*run, makePacket(converted.data() + taken, run->frames_per_packet, run->sample_rate,
                                                  run->channels));
        }
        if (!delivering) {
            break;
        }
        // Keeps the remainder, less than one packet, as the start of the next.
        converted.erase(converted.begin(), converted.begin() + static_cast<std::ptrdiff_t>(taken));
    }
}

// Numbers a packet and passes it to the callback; false tells the loop to end. The run's mutex is
// held throughout, so the owner cannot be parted from the run while it is in use here.
bool AudioCaptureModule::deliver(Run& run, common::AudioPacket packet) {
    std::lock_guard<std::mutex> deliver_lock(run.deliver_mutex);
    AudioCaptureModule* owner = run.owner;
    if (owner == nullptr || run.stop) {
        return false;
    }
    // Taken here, so that a packet read while capture stops uses no number.
    packet.sequence = (*run.sequence)++;
    countPacket(packet);
    // Held during the callback, so setAudioCallback() waits for a running call to end, and the
    // replaced callback is not called after it returns.
    std::lock_guard<std::mutex> lock(owner->callback_mutex_);
    if (owner->audio_callback_) {
        owner->audio_callback_(packet);
    }
    return true;
}

}  // namespace parlen::audio
