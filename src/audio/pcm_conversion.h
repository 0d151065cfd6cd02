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

// The same rule for audio that arrives in pieces: the outputs of the pieces, joined, equal
// convertPcm of the pieces joined. Frame indices count from the first piece, so the converter
// keeps the few source frames that later output frames may still pick. One converter per
// stream; not for concurrent use.
class PcmConverter {
public:
    // Rates and channel counts must not be 0.
    PcmConverter(uint32_t source_rate, uint32_t source_channels, uint32_t target_rate, uint32_t target_channels);

    // Appends to `target` the output frames that the source frames so far determine.
    void convert(const int16_t* source, uint64_t source_frames, std::vector<int16_t>& target);

private:
    uint64_t source_rate_;
    uint32_t source_channels_;
    uint64_t target_rate_;
    uint32_t target_channels_;
    uint64_t source_frames_ = 0;  // taken so far
    uint64_t target_frames_ = 0;  // produced so far
    uint64_t kept_first_ = 0;     // index of the first frame in kept_
    std::vector<int16_t> kept_;   // source frames from kept_first_ on that later output may pick
};

}  // namespace parlen::audio
