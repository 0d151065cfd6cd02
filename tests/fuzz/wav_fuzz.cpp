// libFuzzer target: a WAV prompt file, loaded from a path as the playback module loads it and
// converted to the service's format. Besides crashes it checks that what comes out holds whole
// frames of the service's channel count.
//
// The first input byte picks the service's format (rate from the accepted ones, one or two
// channels); the rest is the file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/wav_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parlen::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr uint32_t RATES[] = {16000, 8000, 12000, 24000, 48000};
    const uint32_t rate = RATES[(data[0] >> 1) % 5];
    const uint8_t channels = (data[0] & 1) != 0 ? 2 : 1;
    static parlen::fuzz::MemoryFile file;
    std::vector<int16_t> samples;
    if (parlen::audio::loadWavFile(file.write(data + 1, size - 1), rate, channels, samples) &&
        samples.size() % channels != 0) {
        parlen::fuzz::violated("a prompt with a partial frame");
    }
    return 0;
}
