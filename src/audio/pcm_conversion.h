#pragma once

// The codec's fixed rule for bringing decoded audio to the service's rate and channel count:
// nearest-lower sample picking (no filtering) and plain channel mixing.

#include <cstdint>
#include <vector>

namespace parlen::audio {

// `source` holds `source_frames` interleaved frames of `source_channels` channels. The result
// has target_rate * source_frames / source_rate frames (rounded down); output frame i is source
// frame source_rate * i / target_rate (rounded down). Channels: a one-channel source fills every
// output channel; a one-channel output from several source channels is (left + right) / 2,
// rounded toward zero; otherwise output channel c carries source channel c (silent when the
// source has no such channel). Rates and channel counts must not be 0.
std::vector<int16_t> convertPcm(const int16_t* source, uint64_t source_frames, uint32_t source_rate,
                                uint32_t source_channels, uint32_t target_rate, uint32_t target_channels);

}  // namespace parlen::audio
