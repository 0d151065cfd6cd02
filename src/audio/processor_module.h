#pragma once

// The codec: Opus encoding of captured PCM for upload, and decoding of Opus packets or MP3 data
// from the backend into PCM at the service's own rate and channel count.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/interfaces.h"

struct OpusEncoder;
struct OpusDecoder;

namespace parlen::audio {

class AudioProcessorModule : public common::IAudioProcessor {
public:
    // Creates nothing; initialize() does.
    AudioProcessorModule(uint32_t sample_rate, uint8_t channels, int bitrate, int complexity);
    ~AudioProcessorModule() override;

    AudioProcessorModule(const AudioProcessorModule&) = delete;
    AudioProcessorModule& operator=(const AudioProcessorModule&) = delete;

    // Creates the Opus encoder (VoIP mode, the bit rate and complexity given) and decoder. Call
    // it once before encode or decode run on other threads; true at once when already done.
    bool initialize() override;

    // Encodes the whole of `pcm` (interleaved) as one Opus packet, so it must be one of the
    // frame durations Opus accepts (2.5, 5, 10, 20, 40, 60, 80, 100 or 120 ms); a 960-frame
    // capture packet at 16 kHz is.
    bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& encoded) override;

    // Format "opus": one packet of at most 20 ms. Format "mp3": a whole buffer of MP3 frames,
    // converted to the service's rate and channels when its own differ; each buffer is decoded on
    // its own, so an answer that arrives in pieces is decoded with an Mp3Stream instead. Other
    // formats, and data that does not decode, give false and a line on standard error. Encoding
    // and decoding may run on different threads at the same time.
    bool decode(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm, const std::string& format);

private:
    bool decodeOpusPacket(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm);
    bool decodeMp3Data(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm) const;
    void release();

    uint32_t sample_rate_;
    uint8_t channels_;
    int bitrate_;
    int complexity_;
    OpusEncoder* encoder_ = nullptr;
    OpusDecoder* decoder_ = nullptr;
    std::mutex encode_mutex_;
    std::mutex decode_mutex_;
    bool initialized_ = false;
};

}  // namespace parlen::audio
