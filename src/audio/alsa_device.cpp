/*
 * Opens, configures and closes ALSA devices in steps that report their own errors. The caller gets
 * a half-configured device from openAlsaDevice, adds its sizes and passes both to
 * installHardwareParams. A step that fails closes the device itself, so the caller must not close
 * it again.
 */
#include "audio/alsa_device.h"

#include <iostream>

namespace parlen::audio {

void printAlsaError(const std::string& text, int error) {
    std::cerr << text + snd_strerror(error) + "\n";
}

namespace {

// Tests one step's result and closes `pcm` on an error, so nothing may use the handle once this
// returns true.
bool failed(snd_pcm_t* pcm, const char* text, int error) {
    if (error >= 0) {
        return false;
    }
    printAlsaError(text, error);
    snd_pcm_close(pcm);
    return true;
}

}  // namespace

snd_pcm_t* openAlsaDevice(const std::string& device_name, snd_pcm_stream_t stream,
                          const std::string& open_failure_text, uint32_t sample_rate, uint8_t channels,
                          HardwareParams& params) {
    snd_pcm_t* pcm = nullptr;
    int error = snd_pcm_open(&pcm, device_name.c_str(), stream, 0);
    if (error < 0) {
        printAlsaError(open_failure_text, error);
        return nullptr;
    }
    snd_pcm_hw_params_t* raw = nullptr;
    error = snd_pcm_hw_params_malloc(&raw);
    if (failed(pcm, "Cannot initialize hardware parameters: ", error)) {
        return nullptr;
    }
    // Handed to the owner before the first step that can fail, so the early returns below need not
    // free it.
    params.reset(raw);
    unsigned int rate = sample_rate;
    // The full configuration space must be loaded first, since the later calls narrow it. The ||
    // chain stops at the first failure, so a closed device is neither used nor closed twice.
    if (failed(pcm, "Cannot initialize hardware parameters: ", snd_pcm_hw_params_any(pcm, raw)) ||
        failed(pcm, "Cannot set access type: ",
               snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED)) ||
        failed(pcm, "Cannot set sample format: ", snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_S16_LE)) ||
        failed(pcm, "Cannot set sample rate: ", snd_pcm_hw_params_set_rate_near(pcm, raw, &rate, nullptr)) ||
        failed(pcm, "Cannot set channel count: ", snd_pcm_hw_params_set_channels(pcm, raw, channels))) {
        return nullptr;
    }
    return pcm;
}

bool installHardwareParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    // When the parameters are refused the && skips the prepare call, as the device is closed by
    // then.
    return !failed(pcm, "Cannot set hardware parameters: ", snd_pcm_hw_params(pcm, params)) &&
           !failed(pcm, "Cannot prepare audio interface: ", snd_pcm_prepare(pcm));
}

void closeAlsaDevice(snd_pcm_t*& pcm) {
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

}  // namespace parlen::audio
