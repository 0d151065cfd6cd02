#include "uplink_audio.h"

#include "opus_uplink_decoder.h"
#include "sound/tone_level.h"

namespace parlen::sim {

namespace {

constexpr std::size_t BLOCK = OpusUplinkDecoder::SAMPLE_RATE / 100;  // 10 ms
// A block counts when this share of its energy is at the frequency and its level (root mean
// square, 16-bit scale) reaches LOUD.
constexpr double DOMINANT = 0.5;
constexpr double LOUD = 300.0;

}  // namespace

std::vector<int16_t> decodeUplink(const std::vector<ReceivedFrame>& frames) {
    OpusUplinkDecoder decoder;
    std::vector<int16_t> all;
    std::vector<int16_t> pcm;
    for (const auto& frame : frames) {
        if (frame.binary && decoder.decode(frame.data, pcm) > 0) {
            all.insert(all.end(), pcm.begin(), pcm.end());
        }
    }
    return all;
}

double toneMilliseconds(const std::vector<int16_t>& pcm, double frequency_hz) {
    std::size_t blocks = 0;
    for (std::size_t start = 0; start + BLOCK <= pcm.size(); start += BLOCK) {
        const ToneLevel level = toneLevel(pcm.data() + start, BLOCK, frequency_hz, OpusUplinkDecoder::SAMPLE_RATE);
        if (level.rms >= LOUD && level.share() >= DOMINANT) {
            ++blocks;
        }
    }
    return static_cast<double>(blocks) * 10.0;
}

}  // namespace parlen::sim
