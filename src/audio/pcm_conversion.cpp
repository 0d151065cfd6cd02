#include "audio/pcm_conversion.h"

#include <speex/speex_resampler.h>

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

// Frames handed to the resampler per call, so that its 32-bit counts never overflow and the
// scratch output stays small.
constexpr uint64_t RESAMPLE_BLOCK_FRAMES = 4096;

}  // namespace

std::vector<int16_t> convertPcm(const int16_t* source, uint64_t source_frames, uint32_t source_rate,
                                uint32_t source_channels, uint32_t target_rate, uint32_t target_channels) {
    std::vector<int16_t> target;
    PcmConverter converter(source_rate, source_channels, target_rate, target_channels);
    converter.convert(source, source_frames, target);
    converter.finish(target);
    return target;
}

void PcmConverter::ResamplerDeleter::operator()(SpeexResamplerState_* state) const {
    speex_resampler_destroy(state);
}

PcmConverter::PcmConverter(uint32_t source_rate, uint32_t source_channels, uint32_t target_rate,
                           uint32_t target_channels)
    : source_rate_(source_rate),
      source_channels_(source_channels),
      target_rate_(target_rate),
      target_channels_(target_channels),
      mixed_channels_(source_channels == 1 ? 1 : target_channels) {
    if (source_rate_ != target_rate_) {
        int error = RESAMPLER_ERR_SUCCESS;
        resampler_.reset(
            speex_resampler_init(mixed_channels_, source_rate_, target_rate_, RESAMPLER_QUALITY, &error));
        restart();
    }
}

PcmConverter::~PcmConverter() = default;

void PcmConverter::convert(const int16_t* source, uint64_t source_frames, std::vector<int16_t>& target) {
    source_frames_ += source_frames;
    if (!resampler_) {
        if (source_channels_ == target_channels_) {
            target.insert(target.end(), source, source + source_frames * source_channels_);
        } else {
            const size_t start = target.size();
            target.resize(start + source_frames * target_channels_);
            for (uint64_t i = 0; i < source_frames; ++i) {
                mixFrame(source + i * source_channels_, source_channels_, target.data() + start + i * target_channels_,
                         target_channels_);
            }
        }
        target_frames_ = source_frames_;
        return;
    }
    const int16_t* mixed = source;
    if (source_channels_ != mixed_channels_) {
        mixed_.resize(source_frames * mixed_channels_);
        for (uint64_t i = 0; i < source_frames; ++i) {
            mixFrame(source + i * source_channels_, source_channels_, mixed_.data() + i * mixed_channels_,
                     mixed_channels_);
        }
        mixed = mixed_.data();
    }
    resample(mixed, source_frames, target);
}

void PcmConverter::finish(std::vector<int16_t>& target) {
    if (resampler_) {
        // The frames held back come out as silence is fed behind the end; the whole stream's
        // length is reached within the filter's look-ahead, and what comes beyond it is cut.
        const uint64_t total = static_cast<uint64_t>(target_rate_) * source_frames_ / source_rate_;
        const uint64_t silence_frames = speex_resampler_get_input_latency(resampler_.get()) + 1;
        const std::vector<int16_t> silence(silence_frames * mixed_channels_, 0);
        const size_t start = target.size();
        const uint64_t frames_before = target_frames_;
        while (target_frames_ < total) {
            const uint64_t before = target_frames_;
            resample(silence.data(), silence_frames, target);
            if (target_frames_ == before) {
                break;  // cannot happen with a working resampler; never loop for good
            }
        }
        // The filter lags its input, so what convert() put out never reaches the total.
        const uint64_t kept = total > frames_before ? std::min(total, target_frames_) - frames_before : 0;
        target.resize(start + kept * target_channels_);
    }
    restart();
}

// Resamples `frames` frames of mixed_channels_ channels and appends what comes out, expanded to
// the output's channels.
void PcmConverter::resample(const int16_t* mixed, uint64_t frames, std::vector<int16_t>& target) {
    if (frames == 0) {
        return;
    }
    // A block of input yields at most this many frames, and the resampler may owe one more.
    const uint64_t out_capacity = RESAMPLE_BLOCK_FRAMES * target_rate_ / source_rate_ + 2;
    resampled_.resize(out_capacity * mixed_channels_);
    uint64_t done = 0;
    while (done < frames) {
        spx_uint32_t in_length = static_cast<spx_uint32_t>(std::min(frames - done, RESAMPLE_BLOCK_FRAMES));
        spx_uint32_t out_length = static_cast<spx_uint32_t>(out_capacity);
        speex_resampler_process_interleaved_int(resampler_.get(), mixed + done * mixed_channels_, &in_length,
                                                resampled_.data(), &out_length);
        done += in_length;
        appendExpanded(resampled_.data(), out_length, target);
        target_frames_ += out_length;
        if (in_length == 0 && out_length == 0) {
            break;  // the resampler takes nothing more; never loop for good
        }
    }
}

void PcmConverter::appendExpanded(const int16_t* frames, uint64_t count, std::vector<int16_t>& target) const {
    if (mixed_channels_ == target_channels_) {
        target.insert(target.end(), frames, frames + count * target_channels_);
        return;
    }
    const size_t start = target.size();
    target.resize(start + count * target_channels_);
    for (uint64_t i = 0; i < count; ++i) {
        std::fill_n(target.data() + start + i * target_channels_, target_channels_, frames[i]);
    }
}

void PcmConverter::restart() {
    source_frames_ = 0;
    target_frames_ = 0;
    if (resampler_) {
        speex_resampler_reset_mem(resampler_.get());
        // The filter's own delay is not put out: output frame 0 stands for source frame 0.
        speex_resampler_skip_zeros(resampler_.get());
    }
}

}  // namespace parlen::audio
