#pragma once

// Microphone capture on an ALSA device: a thread of its own reads fixed-size packets, hands
// each to the callback and keeps the newest 50 for getAudioData. A device that grants another
// rate than the one asked for (hardware that runs at 48 kHz only) is resampled to the asked rate,
// so that every packet holds audio at the rate it is labelled with.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "audio/pcm_conversion.h"
#include "common/interfaces.h"

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_pcm_hw_params snd_pcm_hw_params_t;

namespace parlen::audio {

class AudioCaptureModule : public common::IAudioCapture {
public:
    // Opens nothing; the device is opened by start().
    AudioCaptureModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                       uint32_t frames_per_packet);
    ~AudioCaptureModule() override;

    AudioCaptureModule(const AudioCaptureModule&) = delete;
    AudioCaptureModule& operator=(const AudioCaptureModule&) = delete;

    // start() and stop() are called by the owner from one thread. start() returns false when
    // already capturing or when the device cannot be set up (the failing step is printed on
    // standard error). stop() returns within about WAIT_BOUND_MS plus the callback in progress,
    // also when the device has stopped delivering without an error (a suspended sound server).
    bool start() override;
    void stop() override;
    bool isCapturing() const override;

    // Takes the oldest queued packet. Waits up to `timeout_ms` (0: not at all) for one; returns
    // false at once when capture stops meanwhile. Any thread.
    bool getAudioData(common::AudioPacket& packet, uint32_t timeout_ms) override;

    // Called with every packet on the capture thread, with no lock held. Set it only while
    // capture is stopped: the capture thread reads it without a lock.
    void setAudioCallback(AudioCallback callback) override;

private:
    bool openDevice();
    void takeGrantedRate(const snd_pcm_hw_params_t* params);
    void captureLoop();
    common::AudioPacket makePacket(const int16_t* samples);
    void deliver(common::AudioPacket packet);

    static constexpr size_t MAX_QUEUED_PACKETS = 50;
    // Longest wait for the device before the capture thread looks at is_capturing_ again.
    static constexpr unsigned WAIT_BOUND_MS = 50;

    std::string device_name_;
    uint32_t sample_rate_;
    uint8_t channels_;
    uint32_t frames_per_packet_;
    snd_pcm_t* pcm_handle_ = nullptr;
    std::atomic<bool> is_capturing_{false};
    std::thread capture_thread_;
    std::queue<common::AudioPacket> packet_queue_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    AudioCallback audio_callback_;
    std::atomic<uint64_t> sequence_counter_{0};
    // Where the device runs at another rate than sample_rate_: its audio resampled, and converted
    // samples not yet delivered as a whole packet. Set up by openDevice(), used by the capture
    // thread only.
    std::unique_ptr<PcmConverter> converter_;
    std::vector<int16_t> converted_;
};

}  // namespace parlen::audio
