#pragma once

// Sound files for tests, benchmarks and the demo: speech made with espeak-ng and sox, reading
// what the card's command-line tools write, and writing recordings as WAV files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace parlen::sim {

// Speaks `text` into a 16-bit WAV file at `rate` and `channels` (every channel the same), with
// espeak-ng and sox; false when either fails. Files named after `wav` with suffixes are left
// beside it.
bool makeSpeechWav(const std::filesystem::path& wav, const std::string& text, uint32_t rate, uint32_t channels);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);

// A raw file of signed 16-bit little-endian samples (sox -t raw, parec --raw); a trailing odd
// byte is ignored.
std::vector<int16_t> readRawSamples(const std::filesystem::path& path);

// 16-bit mono PCM as a WAV file; false when it cannot be written.
bool writeWav(const std::filesystem::path& path, const std::vector<int16_t>& samples, uint32_t sample_rate);

}  // namespace parlen::sim
