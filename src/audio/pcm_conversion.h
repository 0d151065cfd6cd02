#pragma once

// Bringing decoded audio to the service's rate and channel count: plain channel mixing, and a
// band-limited resampler (speexdsp at quality RESAMPLER_QUALITY) where the rates differ. Tones
// above the output's Nyquist frequency are filtered out instead of folding back into the band
// where consonants and sibilants live. Equal rates pass sample for sample: no filter runs.

#include <cstdint>
#include <memory>
#include <vector>

struct SpeexResamplerState_;

namespace parlen::audio {

// speexdsp's quality scale runs from 0 to 10. At 8 its filter stops everything above the output's
// Nyquist frequency by about 100 dB, passes 7 kHz unchanged at a 16 kHz output, and looks 5 ms
// ahead; 9 and 10 widen the passband so far that tones just above Nyquist fold back at -58 to
// -64 dB.
constexpr int RESAMPLER_QUALITY = 8;

// Channel rule: a one-channel source fills every output channel; a one-channel output from
// several source channels is (left + right) / 2, rounded toward zero; otherwise output channel c
// carries source channel c (silent when the source has no such channel). Channels are mixed at
// the source rate, before the rate is converted.
//
// Rate rule: output frame i stands for the moment i / target_rate, the source being resampled
// with its band limited to the lower of the two Nyquist frequencies; no delay is added (the
// filter's own is taken out). A whole piece of `source_frames` gives target_rate * source_frames
// / source_rate frames (rounded down). Rates and channel counts must not be 0; the filter grows
// with the ratio of the rates, so callers keep rates within 4000 to 768000 Hz (a rate of 4 GHz
// would cost seconds and hundreds of megabytes).
std::vector<int16_t> convertPcm(const int16_t* source, uint64_t source_frames, uint32_t source_rate,
                                uint32_t source_channels, uint32_t target_rate, uint32_t target_channels);

// The same conversion for audio that arrives in pieces: the outputs of convert() for the pieces
// and of finish(), joined, equal convertPcm of the pieces joined, whatever the cut. Where the rates
// differ, the filter needs a few milliseconds of the source beyond each output frame (80 frames
// at the lower of the two rates: 5 ms at 16 kHz, 10 ms at 8 kHz), so convert() holds back that
// much of the piece's end until the next piece or finish() brings it out. One converter per
// stream; not for concurrent use.
class PcmConverter {
public:
    // Rates and channel counts must not be 0.
    PcmConverter(uint32_t source_rate, uint32_t source_channels, uint32_t target_rate, uint32_t target_channels);
    ~PcmConverter();

    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // Appends to `target` the output frames that the source frames so far determine.
    void convert(const int16_t* source, uint64_t source_frames, std::vector<int16_t>& target);

    // Ends the stream: appends the frames still held back, up to the length the whole stream
    // gives. The converter is then as new, for another stream of the same formats.
    void finish(std::vector<int16_t>& target);

private:
    struct ResamplerDeleter {
        void operator()(SpeexResamplerState_* state) const;
    };

    void resample(const int16_t* mixed, uint64_t frames, std::vector<int16_t>& target);
    void appendExpanded(const int16_t* frames, uint64_t count, std::vector<int16_t>& target) const;
    void restart();

    const uint32_t source_rate_;
    const uint32_t source_channels_;
    const uint32_t target_rate_;
    const uint32_t target_channels_;
    // Channels that travel through the resampler: one for a one-channel source (duplicated
    // afterwards), else the output's.
    const uint32_t mixed_channels_;
    std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> resampler_;  // only where the rates differ
    uint64_t source_frames_ = 0;  // taken since the stream began
    uint64_t target_frames_ = 0;  // put out since the stream began
    std::vector<int16_t> mixed_;  // scratch: a piece mixed to mixed_channels_
    std::vector<int16_t> resampled_;  // scratch: the resampler's output before channels are expanded
};

}  // namespace parlen::audio
