/*
 * Opens and configures ALSA devices step by step, turning a failed step into a text for the
 * caller. A device is opened first, then narrowed to a format, and its parameters are installed
 * last, after the caller has added its own sizes. Ownership of the handle follows the result: when
 * a set-up step fails, the handle is already closed and must not be used or closed again.
 */
#include "audio/alsa_device.h"

#include <iostream>

namespace parlen::audio {

void printAlsaError(const std::string& text, int error) {
    std::cerr << alsaErrorText(text, error) + "\n";
}

std::string alsaErrorText(const std::string& text, int error) {
    return text + snd_strerror(error);
}

namespace {

// Checks one step's result; on an error it also closes the device, so the caller has only to
// return.
bool failed(snd_pcm_t* pcm, const char* text, int error, std::string& failure) {
    if (error >= 0) {
        return false;
    }
    failure = alsaErrorText(text, error);
    snd_pcm_close(pcm);
    return true;
}

}  // namespace

snd_pcm_t* openAlsaDevice(const std::string& device_name, snd_pcm_stream_t stream,
                          const std::string& open_failure_text, uint32_t sample_rate, uint8_t channels,
                          HardwareParams& params, std::string& failure) {
    snd_pcm_t* pcm = nullptr;
    int error = snd_pcm_open(&pcm, device_name.c_str(), stream, 0);
    if (error < 0) {
        failure = alsaErrorText(open_failure_text, error);
        return nullptr;
    }
    snd_pcm_hw_params_t* raw = nullptr;
    error = snd_pcm_hw_params_malloc(&raw);
    if (failed(pcm, "Cannot initialize hardware parameters: ", error, failure)) {
        return nullptr;
    }
    // Owned by the caller's pointer from here on, so the early returns below need not free it.
    params.reset(raw);
    unsigned int rate = sample_rate;
    // The chain stops at the first failure, which matters because failed() has closed the device
    // by then and no further call may touch it.
    if (failed(pcm, "Cannot initialize hardware parameters: ", snd_pcm_hw_params_any(pcm, raw), failure) ||
        failed(pcm, "Cannot set access type: ", snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED),
               failure) ||
        failed(pcm, "Cannot set sample format: ", snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_S16_LE),
               failure) ||
        failed(pcm, "Cannot set sample rate: ", snd_pcm_hw_params_set_rate_near(pcm, raw, &rate, nullptr), failure) ||
        failed(pcm, "Cannot set channel count: ", snd_pcm_hw_params_set_channels(pcm, raw, channels), failure)) {
        return nullptr;
    }
    return pcm;
}

bool installHardwareParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, std::string& failure) {
    return !failed(pcm, "Cannot set hardware parameters: ", snd_pcm_hw_params(pcm, params), failure) &&
           !failed(pcm, "Cannot prepare audio interface: ", snd_pcm_prepare(pcm), failure);
}

void closeAlsaDevice(snd_pcm_t*& pcm) {
    // Clearing the caller's pointer makes a second call do nothing.
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

}  // namespace parlen::audio
