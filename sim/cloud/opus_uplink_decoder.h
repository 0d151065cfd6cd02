#pragma once

// Decodes the service's uplink: one Opus packet per binary frame, 16 kHz mono. One decoder per
// connection, since Opus decoding carries state from packet to packet. Not thread-safe.

#include <cstdint>
#include <vector>

struct OpusDecoder;

namespace parlen::sim {

class OpusUplinkDecoder {
public:
    static constexpr int SAMPLE_RATE = 16000;

    OpusUplinkDecoder();
    ~OpusUplinkDecoder();
    OpusUplinkDecoder(const OpusUplinkDecoder&) = delete;
    OpusUplinkDecoder& operator=(const OpusUplinkDecoder&) = delete;

    // The number of samples decoded into pcm, or -1 (pcm empty) when the packet is not valid Opus.
    // An empty packet is not valid: decoding it would only conceal a lost packet.
    int decode(const std::vector<uint8_t>& packet, std::vector<int16_t>& pcm);

private:
    OpusDecoder* decoder_ = nullptr;
};

}  // namespace parlen::sim
