#pragma once

// Loading of WAV prompt files for playback.

#include <cstdint>
#include <string>
#include <vector>

namespace parlen::audio {

// Reads the RIFF header of the 16-bit PCM WAV file at `path`, skips every chunk other than
// "fmt " and "data", and returns the data chunk's samples, converted to `sample_rate` and
// `channels` by convertPcm (band-limited) when the file's own format differs. A data chunk
// that claims more bytes than the file holds is read to the end of the file; a trailing partial
// frame is ignored. Returns false, printing nothing, when the file cannot be read, is not RIFF
// WAVE, ends inside its header, does not hold 16-bit PCM, or names a rate outside 4000 to
// 768000 Hz.
bool loadWavFile(const std::string& path, uint32_t sample_rate, uint8_t channels, std::vector<int16_t>& samples);

}  // namespace parlen::audio
