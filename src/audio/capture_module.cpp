#include "audio/capture_module.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "audio/alsa_device.h"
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

void countPacket(const common::AudioPacket& packet) {
    CaptureStatistics& stats = statistics();
    std::lock_guard<std::mutex> lock(stats.mutex);
    ++stats.packets_since_report;
    const auto now = std::chrono::steady_clock::now();
    if (!stats.started) {
        stats.started = true;
        stats.last_report = now;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(now - stats.last_report).count() > 4) {
        common::Logger::getInstance().debug(
            "[Audio Capture] Captured " + std::to_string(stats.packets_since_report) +
            " packets in last 5s, current packet: seq=" + std::to_string(packet.sequence) +
            ", size=" + std::to_string(packet.data.size()) + " bytes");
        stats.packets_since_report = 0;
        stats.last_report = now;
    }
}

}  // namespace

AudioCaptureModule::AudioCaptureModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                                       uint32_t frames_per_packet)
    : device_name_(device_name),
      sample_rate_(sample_rate),
      channels_(channels),
      frames_per_packet_(frames_per_packet) {}

AudioCaptureModule::~AudioCaptureModule() {
    stop();
}

bool AudioCaptureModule::start() {
    if (is_capturing_.exchange(true)) {
        return false;
    }
    if (!openDevice()) {
        is_capturing_ = false;
        return false;
    }
    capture_thread_ = std::thread(&AudioCaptureModule::captureLoop, this);
    return true;
}

void AudioCaptureModule::stop() {
    if (!is_capturing_.exchange(false)) {
        return;
    }
    {
        // Taken so that a waiter cannot miss the wake-up between its check and its wait.
        std::lock_guard<std::mutex> lock(queue_mutex_);
    }
    queue_cv_.notify_all();
    if (capture_thread_.joinable()) {
        capture_thread_.join();
    }
    closeAlsaDevice(pcm_handle_);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    packet_queue_ = {};
}

bool AudioCaptureModule::isCapturing() const {
    return is_capturing_;
}

bool AudioCaptureModule::getAudioData(common::AudioPacket& packet, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (timeout_ms != 0 &&
        !queue_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return !packet_queue_.empty() || !is_capturing_; })) {
        return false;
    }
    if (packet_queue_.empty()) {
        return false;
    }
    packet = std::move(packet_queue_.front());
    packet_queue_.pop();
    return true;
}

void AudioCaptureModule::setAudioCallback(AudioCallback callback) {
    audio_callback_ = std::move(callback);
}

bool AudioCaptureModule::openDevice() {
    HardwareParams params(nullptr, &snd_pcm_hw_params_free);
    snd_pcm_t* pcm = openAlsaDevice(device_name_, SND_PCM_STREAM_CAPTURE,
                                    "Cannot open audio device " + device_name_ + ": ", sample_rate_, channels_,
                                    params);
    if (pcm == nullptr) {
        return false;
    }
    snd_pcm_uframes_t period = frames_per_packet_;
    int error = snd_pcm_hw_params_set_period_size_near(pcm, params.get(), &period, nullptr);
    if (error < 0) {
        printAlsaError("Cannot set period size: ", error);
        snd_pcm_close(pcm);
        return false;
    }
    if (!installHardwareParams(pcm, params.get())) {
        return false;
    }
    takeGrantedRate(params.get());
    // Reads never block: the capture loop waits for data itself, for a bounded time, so that a
    // device that stops delivering without an error cannot hold stop() up.
    error = snd_pcm_nonblock(pcm, 1);
    if (error < 0) {
        printAlsaError("Cannot set non-blocking mode: ", error);
        snd_pcm_close(pcm);
        return false;
    }
    pcm_handle_ = pcm;
    return true;
}

// A device that offers only other rates (much hardware runs at 48 kHz only) is granted the nearest
// it has; its audio is then resampled to the service's rate, so that packets hold what their label
// says.
void AudioCaptureModule::takeGrantedRate(const snd_pcm_hw_params_t* params) {
    unsigned int granted = sample_rate_;
    int direction = 0;
    converter_.reset();
    converted_.clear();
    if (snd_pcm_hw_params_get_rate(params, &granted, &direction) < 0 || granted == 0 || granted == sample_rate_) {
        return;
    }
    std::cout << "[Audio Capture] " + device_name_ + " records at " + std::to_string(granted) + " Hz, not " +
                     std::to_string(sample_rate_) + " Hz: converting to " + std::to_string(sample_rate_) + " Hz\n";
    converter_ = std::make_unique<PcmConverter>(granted, channels_, sample_rate_, channels_);
}

void AudioCaptureModule::captureLoop() {
    std::vector<int16_t> buffer(static_cast<size_t>(frames_per_packet_) * channels_);
    // Frames of the packet being filled; a read may bring part of a packet.
    snd_pcm_uframes_t filled = 0;
    while (is_capturing_) {
        if (snd_pcm_state(pcm_handle_) == SND_PCM_STATE_PREPARED) {
            snd_pcm_start(pcm_handle_);
        }
        const int ready = snd_pcm_wait(pcm_handle_, static_cast<int>(WAIT_BOUND_MS));
        if (ready == 0) {
            continue;
        }
        const snd_pcm_sframes_t frames =
            ready < 0 ? ready
                      : snd_pcm_readi(pcm_handle_, buffer.data() + filled * channels_, frames_per_packet_ - filled);
        if (frames == -EAGAIN) {
            continue;
        }
        if (frames == -EPIPE) {
            std::cerr << "ALSA buffer overrun occurred\n";
            snd_pcm_prepare(pcm_handle_);
            filled = 0;
            continue;
        }
        if (frames < 0) {
            printAlsaError("ALSA read error: ", static_cast<int>(frames));
            break;
        }
        filled += static_cast<snd_pcm_uframes_t>(frames);
        if (filled < frames_per_packet_) {
            continue;
        }
        filled = 0;
        if (!converter_) {
            deliver(makePacket(buffer.data()));
            continue;
        }
        converter_->convert(buffer.data(), frames_per_packet_, converted_);
        size_t taken = 0;
        for (; converted_.size() - taken >= buffer.size(); taken += buffer.size()) {
            deliver(makePacket(converted_.data() + taken));
        }
        converted_.erase(converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
}

// A packet of frames_per_packet_ frames from `samples`, at the service's rate.
common::AudioPacket AudioCaptureModule::makePacket(const int16_t* samples) {
    common::AudioPacket packet;
    packet.data.resize(static_cast<size_t>(frames_per_packet_) * channels_ * sizeof(int16_t));
    std::memcpy(packet.data.data(), samples, packet.data.size());
    packet.sequence = sequence_counter_++;
    packet.timestamp = common::nowMs();
    packet.sample_rate = sample_rate_;
    packet.channels = channels_;
    return packet;
}

void AudioCaptureModule::deliver(common::AudioPacket packet) {
    countPacket(packet);
    if (audio_callback_) {
        audio_callback_(packet);
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (packet_queue_.size() >= MAX_QUEUED_PACKETS) {
        packet_queue_.pop();
    }
    packet_queue_.push(std::move(packet));
    queue_cv_.notify_one();
}

}  // namespace parlen::audio
