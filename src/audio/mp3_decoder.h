#pragma once

// Whole-buffer MP3 decoding with libmpg123, and the pieces of MP3 framing that streaming decoding
// (Mp3Stream) shares with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mpg123_handle_struct;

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

// Length in bytes of the MPEG audio frame (Layer I, II or III) whose 4-byte header starts at
// `header`; 0 when the bytes are no valid header. Free-format frames count as invalid: their
// length is not in the header.
size_t mpegFrameLength(const uint8_t* header);

// Whether two valid frame headers belong to one stream: same version, layer and sample rate.
bool sameMpegStream(const uint8_t* a, const uint8_t* b);

// Length of the ID3v2 tag (header, body and footer) that starts at `header` (10 bytes readable),
// 0 when the bytes are no ID3v2 tag header.
size_t id3v2TagLength(const uint8_t* header);

// A libmpg123 decoder that delivers signed 16-bit samples at whatever rate and channel count the
// stream has, and prints nothing; empty when libmpg123 cannot make one.
struct Mpg123Deleter {
    void operator()(mpg123_handle_struct* handle) const;
};
using Mpg123Decoder = std::unique_ptr<mpg123_handle_struct, Mpg123Deleter>;
Mpg123Decoder newMpg123Decoder();

// The line printed on standard output when MP3 audio is converted to the service's format.
std::string mp3ResamplingLine(uint32_t mp3_rate, uint32_t mp3_channels, uint32_t rate, uint32_t channels);

}  // namespace parlen::audio
