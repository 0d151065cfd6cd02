#pragma once

// Set-up steps that the capture and the playback device share. Every failure is described in
// `failure` as the step's text followed by ALSA's error text; the caller decides where it goes.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/device_watch.h"

namespace parlen::audio {

using HardwareParams = std::unique_ptr<snd_pcm_hw_params_t, decltype(&snd_pcm_hw_params_free)>;

void printAlsaError(const std::string& text, int error);
// text followed by ALSA's text for error.
std::string alsaErrorText(const std::string& text, int error);

// Opens `device_name` in blocking mode and fills `params` with the full configuration space
// narrowed to interleaved signed 16-bit little-endian samples, the rate nearest to
// `sample_rate` and exactly `channels` channels; the caller adds its own sizes and then calls
// installHardwareParams. `open_failure_text` starts the failure when the device does not open.
// On any failure the device is closed again and the result is nullptr.
snd_pcm_t* openAlsaDevice(const std::string& device_name, snd_pcm_stream_t stream,
                          const std::string& open_failure_text, uint32_t sample_rate, uint8_t channels,
                          HardwareParams& params, std::string& failure);

// Installs `params` and prepares the stream; on failure closes the device and returns false.
bool installHardwareParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, std::string& failure);

// Closes the device if one is open and forgets it.
void closeAlsaDevice(snd_pcm_t*& pcm);

// The device of one sound thread, whose driver calls are marked in a DeviceWatch while they run,
// so that one that hangs shows in the watch's health. Used by that thread only.
class WatchedPcm {
public:
    explicit WatchedPcm(DeviceWatch& watch) : watch_(watch) {}
    ~WatchedPcm() { close(); }
    WatchedPcm(const WatchedPcm&) = delete;
    WatchedPcm& operator=(const WatchedPcm&) = delete;

    snd_pcm_t* get() const { return pcm_; }

    // Opens the device through open_device (a set-up returning the device, or nullptr with the
    // failure described), marked as the call "snd_pcm_open".
    template <typename Open>
    bool open(Open&& open_device, std::string& failure) {
        close();
        watch_.enterCall("snd_pcm_open");
        pcm_ = open_device(failure);
        watch_.leaveCall();
        return pcm_ != nullptr;
    }

    // Runs call(pcm) marked as `name` (a string literal); the device must be open.
    template <typename Call>
    auto call(const char* name, Call&& call) {
        watch_.enterCall(name);
        auto result = call(pcm_);
        watch_.leaveCall();
        return result;
    }

    void close() {
        if (pcm_ != nullptr) {
            watch_.enterCall("snd_pcm_close");
            closeAlsaDevice(pcm_);
            watch_.leaveCall();
        }
    }

private:
    DeviceWatch& watch_;
    snd_pcm_t* pcm_ = nullptr;
};

}  // namespace parlen::audio
