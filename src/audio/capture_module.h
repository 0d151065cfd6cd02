#pragma once

// Microphone capture on an ALSA device: a thread of its own opens the device, reads fixed-size
// packets and hands each to the callback. A device that grants another rate than the one asked
// for (hardware that runs at 48 kHz only) is resampled to the asked rate, so that every packet
// holds audio at the rate it is labelled with.
//
// The device may go away and come back (a sound server restarted, a USB device re-plugged): an
// error that ALSA's recovery cannot mend, or a device that delivers nothing for
// SILENCE_LIMIT once it has delivered, closes it, and the thread opens it again with the back-off
// of DeviceWatch, for as long as capture runs. A device absent at start is waited for the same
// way. Sequence numbers go on across such gaps; packet time stamps show them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/device_thread.h"
#include "audio/device_watch.h"
#include "common/interfaces.h"

namespace parlen::audio {

class AudioCaptureModule : public common::IAudioCapture {
public:
    // Opens nothing; the device is opened by start().
    AudioCaptureModule(const std::string& device_name, uint32_t sample_rate, uint8_t channels,
                       uint32_t frames_per_packet);
    ~AudioCaptureModule() override;

    AudioCaptureModule(const AudioCaptureModule&) = delete;
    AudioCaptureModule& operator=(const AudioCaptureModule&) = delete;

    // start() and stop() are called by the owner from one thread. start() starts the capture
    // thread, which opens the device (start() itself makes no driver call, so a hung sound server
    // cannot hold it); false when already started. A device that cannot be set up is reported on
    // standard error and in the log, once, and tried again until it works or stop().
    // stop() returns within STOP_BOUND even when the thread is stuck inside a driver call; the
    // thread is then left behind (logged), and delivers nothing more.
    bool start() override;
    void stop() override;
    // True while the device is open and delivering: not while it is away or being opened.
    bool isCapturing() const override;
    common::DeviceHealth deviceHealth() const override;

    // Called with every packet on the capture thread, with the callback lock held: it must not
    // call setAudioCallback or stop. Once this returns, the old callback is not running and is
    // not called again.
    void setAudioCallback(AudioCallback callback) override;

    // A device that has delivered and then delivers nothing for this long is opened again.
    static constexpr std::chrono::milliseconds SILENCE_LIMIT{2000};
    // A newly opened device may take this long for its first data (a sound server's new stream
    // takes up to 2 s) before it is opened again.
    static constexpr std::chrono::milliseconds FIRST_DATA_LIMIT{10000};
    // The service's stop waits for the capture and then the playback thread: both stuck, it still
    // ends within 1.5 s.
    static constexpr std::chrono::milliseconds STOP_BOUND{500};

private:
    // What the capture thread uses, shared with it: a thread left behind by stop() keeps it.
    struct Run;
    static void captureLoop(const std::shared_ptr<Run>& run);
    // False once the module no longer takes packets from this run.
    static bool deliver(Run& run, common::AudioPacket packet);

    std::string device_name_;
    uint32_t sample_rate_;
    uint8_t channels_;
    uint32_t frames_per_packet_;
    std::atomic<bool> is_capturing_{false};  // started and not stopped
    std::shared_ptr<Run> run_;               // owner's thread
    DeviceThread capture_thread_{"capture"};
    const std::shared_ptr<DeviceWatch> watch_;
    std::mutex callback_mutex_;
    AudioCallback audio_callback_;  // guarded by callback_mutex_
    const std::shared_ptr<std::atomic<uint64_t>> sequence_counter_;
};

}  // namespace parlen::audio
