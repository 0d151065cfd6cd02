/*
 * Wraps one libopus decoder state per object: created with the object, advanced by each decoded
 * packet, freed with it.
 */
#include "opus_uplink_decoder.h"

#include <opus.h>

namespace parlen::sim {

namespace {
constexpr int MAX_PACKET_SAMPLES = OpusUplinkDecoder::SAMPLE_RATE * 120 / 1000;  // Opus packets hold up to 120 ms
}

OpusUplinkDecoder::OpusUplinkDecoder() {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(SAMPLE_RATE, 1, &error);
    if (error != OPUS_OK) {
        // A failed creation leaves a null decoder, and decode() then answers -1 for every packet.
        decoder_ = nullptr;
    }
}

OpusUplinkDecoder::~OpusUplinkDecoder() {
    if (decoder_ != nullptr) {
        opus_decoder_destroy(decoder_);
    }
}

int OpusUplinkDecoder::decode(const std::vector<uint8_t>& packet, std::vector<int16_t>& pcm) {
    pcm.clear();
    if (decoder_ == nullptr || packet.empty()) {
        return -1;
    }
    // Sized for the longest packet, 1920 samples, then cut to what was decoded: 960 for 60 ms.
    pcm.resize(MAX_PACKET_SAMPLES);
    const int samples = opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                    MAX_PACKET_SAMPLES, 0);
    if (samples < 0) {
        pcm.clear();
        return -1;
    }
    pcm.resize(static_cast<std::size_t>(samples));
    return samples;
}

}  // namespace parlen::sim
