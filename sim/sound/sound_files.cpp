/*
 * Makes, reads and writes sound files. Speech takes two programs in turn: one speaks into an
 * intermediate file, the other converts that to the wanted rate and channels. Raw recordings are
 * read as bytes and then paired into samples, and WAV output is a fixed 44-byte header followed by
 * the samples.
 */
#include "sound/sound_files.h"

#include <fstream>
#include <iterator>

#include "sound/child_process.h"

namespace parlen::sim {

bool makeSpeechWav(const std::filesystem::path& wav, const std::string& text, uint32_t rate, uint32_t channels) {
    const std::string voice = wav.string() + ".voice.wav";
    return runProgram({"espeak-ng", "-w", voice, text}) &&
           runProgram({"sox", voice, "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                       wav.string()});
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> readRawSamples(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives 65535, which the
        // cast turns into -1.
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

bool writeWav(const std::filesystem::path& path, const std::vector<int16_t>& samples, uint32_t sample_rate) {
    const auto data_bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
    std::ofstream file(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes, so 44 header bytes count as 36: 100 samples are
    // 200 data bytes and give 236.
    put32(36 + data_bytes);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(sample_rate);
    put32(sample_rate * 2);
    put16(2);
    put16(16);
    file.write("data", 4);
    put32(data_bytes);
    file.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
    return static_cast<bool>(file);
}

}  // namespace parlen::sim
