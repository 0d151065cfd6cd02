#pragma once

// Set-up steps that the capture and the playback device share. Every failure is printed on
// standard error as the step's text, ALSA's error text and a line break.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <string>

namespace parlen::audio {

using HardwareParams = std::unique_ptr<snd_pcm_hw_params_t, decltype(&snd_pcm_hw_params_free)>;

void printAlsaError(const std::string& text, int error);

// Opens `device_name` in blocking mode and fills `params` with the full configuration space
// narrowed to interleaved signed 16-bit little-endian samples, the rate nearest to
// `sample_rate` and exactly `channels` channels; the caller adds its own sizes and then calls
// installHardwareParams. `open_failure_text` is printed when the device does not open. On any
// failure the device is closed again and the result is nullptr.
snd_pcm_t* openAlsaDevice(const std::string& device_name, snd_pcm_stream_t stream,
                          const std::string& open_failure_text, uint32_t sample_rate, uint8_t channels,
                          HardwareParams& params);

// Installs `params` and prepares the stream; on failure closes the device and returns false.
bool installHardwareParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);

// Closes the device if one is open and forgets it.
void closeAlsaDevice(snd_pcm_t*& pcm);

}  // namespace parlen::audio
