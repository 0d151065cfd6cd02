/*
 * Changes the rate by repeating or dropping whole source frames, mixing channels one frame at a
 * time. convertPcm gives a fresh PcmConverter the whole buffer as one piece; a stream calls
 * convert on one object, piece after piece, and running frame totals plus a few held-back frames
 * carry its position across calls.
 */
#include "audio/pcm_conversion.h"

#include <algorithm>

namespace parlen::audio {

namespace {

void mixFrame(const int16_t* in, uint32_t source_channels, int16_t* out, uint32_t target_channels) {
    if (source_channels == 1) {
        std::fill(out, out + target_channels, in[0]);
    } else if (target_channels == 1) {
        // At least two source channels exist here, since mono was handled above. The sum is taken
        // as int because two samples of 32767 add up to 65534, beyond int16_t.
        out[0] = static_cast<int16_t>((static_cast<int>(in[0]) + static_cast<int>(in[1])) / 2);
    } else {
        for (uint32_t c = 0; c < target_channels; ++c) {
            out[c] = c < source_channels ? in[c] : 0;
        }
    }
}

}  // namespace

std::vector<int16_t> convertPcm(const int16_t* source, uint64_t source_frames, uint32_t source_rate,
                                uint32_t source_channels, uint32_t target_rate, uint32_t target_channels) {
    std::vector<int16_t> target;
    PcmConverter(source_rate, source_channels, target_rate, target_channels).convert(source, source_frames, target);
    return target;
}

PcmConverter::PcmConverter(uint32_t source_rate, uint32_t source_channels, uint32_t target_rate,
                           uint32_t target_channels)
    : source_rate_(source_rate),
      source_channels_(source_channels),
      target_rate_(target_rate),
      target_channels_(target_channels) {}

void PcmConverter::convert(const int16_t* source, uint64_t source_frames, std::vector<int16_t>& target) {
    const uint64_t first_new = source_frames_;
    source_frames_ += source_frames;
    // Computed from the running total, so rounding does not build up across pieces. At 24000 to
    // 16000 Hz, 4 frames yield outputs 0 and 1 (source 0 and 1) and frame 3 is kept; 2 more frames
    // yield outputs 2 and 3 (source 3 and 4).
    const uint64_t target_end = target_rate_ * source_frames_ / source_rate_;
    const size_t start = target.size();
    target.resize(start + (target_end - target_frames_) * target_channels_);
    // Taken after the resize, which may move the buffer; for the same reason source must not point
    // into target.
    int16_t* out = target.data() + start;
    // Output frame i picks source frame source_rate * i / target_rate, which is never past the
    // frames taken so far while i < target_end; those before this piece are in kept_.
    auto frameAt = [&](uint64_t index) {
        return index >= first_new ? source + (index - first_new) * source_channels_
                                  : kept_.data() + (index - kept_first_) * source_channels_;
    };
    for (; target_frames_ < target_end; ++target_frames_, out += target_channels_) {
        mixFrame(frameAt(source_rate_ * target_frames_ / target_rate_), source_channels_, out, target_channels_);
    }
    // At most source_rate / target_rate frames (rounded up) stay needed.
    const uint64_t next_needed = source_rate_ * target_frames_ / target_rate_;
    // Built apart from kept_, because frameAt may still read old frames from there when short
    // pieces have produced no output yet.
    std::vector<int16_t> kept;
    kept.reserve((source_frames_ - next_needed) * source_channels_);
    for (uint64_t index = next_needed; index < source_frames_; ++index) {
        const int16_t* frame = frameAt(index);
        kept.insert(kept.end(), frame, frame + source_channels_);
    }
    kept_ = std::move(kept);
    kept_first_ = next_needed;
}

}  // namespace parlen::audio
