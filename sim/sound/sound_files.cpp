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
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

}  // namespace parlen::sim
