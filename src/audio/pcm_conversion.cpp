#include "audio/pcm_conversion.h"

namespace parlen::audio {

std::vector<int16_t> convertPcm(const int16_t* source, uint64_t source_frames, uint32_t source_rate,
                                uint32_t source_channels, uint32_t target_rate, uint32_t target_channels) {
    const uint64_t target_frames = static_cast<uint64_t>(target_rate) * source_frames / source_rate;
    std::vector<int16_t> target(target_frames * target_channels, 0);
    for (uint64_t i = 0; i < target_frames; ++i) {
        const uint64_t source_frame = static_cast<uint64_t>(source_rate) * i / target_rate;
        if (source_frame >= source_frames) {
            continue;
        }
        const int16_t* in = source + source_frame * source_channels;
        int16_t* out = target.data() + i * target_channels;
        if (source_channels == 1) {
            for (uint32_t c = 0; c < target_channels; ++c) {
                out[c] = in[0];
            }
        } else if (target_channels == 1) {
            out[0] = static_cast<int16_t>((static_cast<int>(in[0]) + static_cast<int>(in[1])) / 2);
        } else {
            for (uint32_t c = 0; c < target_channels && c < source_channels; ++c) {
                out[c] = in[c];
            }
        }
    }
    return target;
}

}  // namespace parlen::audio
