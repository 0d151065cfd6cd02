#pragma once

// Whole-buffer MP3 decoding with libmpg123.

#include <cstdint>
#include <vector>

namespace parlen::audio {

struct Mp3Audio {
    std::vector<int16_t> samples;  // interleaved, whole frames only
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
};

// Decodes every MP3 frame in `data` into signed 16-bit samples at the MP3's own rate and channel
// count, trimming encoder delay and padding where the stream names them (LAME/Xing tag).
// Decoding starts at the first frame whose successors' headers agree with it for ten frames or
// to the end of the data, so a chance sync word in other data is not taken for MP3. It stops at
// the end of the data, at an error, or where the rate or channel count would change; what
// decoded before stays. False when no frame decodes. Keeps no shared state: safe from several
// threads at once.
bool decodeMp3(const std::vector<uint8_t>& data, Mp3Audio& audio);

}  // namespace parlen::audio
