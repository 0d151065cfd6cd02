// libFuzzer target: a binary frame from the dialog backend, that is hostile MP3 from the network,
// through streaming decoding (libmpg123 and the framing around it) and the conversion to the
// service's format, in pieces cut where the input says; the same bytes also go through the
// whole-buffer decoder. Besides crashes it checks that every output holds whole frames of the
// service's channel count.
//
// Input: byte 0 picks the service's format (rate from the accepted ones, one or two channels);
// byte 1 gives the number of cuts N (up to 16); then N cuts of two bytes (big-endian): the low 11
// bits are a piece length (0 is an empty piece), the top bit ends the answer after that piece, so
// that the stream is reused for the next one. The rest is the MP3, fed in pieces of the cut
// lengths in turn until it is used up (one piece when N is 0), then the answer is finished.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/mp3_stream.h"
#include "audio/pcm_conversion.h"
#include "fuzz_support.h"

namespace {

struct Cut {
    size_t length;
    bool ends_answer;
};

void checkFrames(const std::vector<int16_t>& pcm, uint8_t channels) {
    if (pcm.size() % channels != 0) {
        parlen::fuzz::violated("decoded audio with a partial frame");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parlen::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static constexpr uint32_t RATES[] = {16000, 8000, 12000, 24000, 48000};
    const uint32_t rate = RATES[(data[0] >> 1) % 5];
    const uint8_t channels = (data[0] & 1) != 0 ? 2 : 1;
    const size_t cut_count = std::min<size_t>(data[1] % 17, (size - 2) / 2);
    std::vector<Cut> cuts;
    for (size_t i = 0; i < cut_count; ++i) {
        const uint16_t value = static_cast<uint16_t>(data[2 + 2 * i] << 8 | data[3 + 2 * i]);
        cuts.push_back({static_cast<size_t>(value & 0x7FF), (value & 0x8000) != 0});
    }
    if (std::none_of(cuts.begin(), cuts.end(), [](const Cut& cut) { return cut.length > 0; })) {
        cuts.clear();  // empty pieces only would never use the MP3 up
    }
    const uint8_t* mp3 = data + 2 + 2 * cut_count;
    const size_t mp3_size = size - 2 - 2 * cut_count;

    parlen::audio::Mp3Stream stream(rate, channels);
    std::vector<int16_t> pcm;
    size_t at = 0;
    for (size_t turn = 0; at < mp3_size; ++turn) {
        const Cut cut = cuts.empty() ? Cut{mp3_size, false} : cuts[turn % cuts.size()];
        const size_t length = std::min(cut.length, mp3_size - at);
        stream.feed(std::vector<uint8_t>(mp3 + at, mp3 + at + length), pcm);
        checkFrames(pcm, channels);
        at += length;
        if (cut.ends_answer) {
            checkFrames(stream.finish(), channels);
        }
    }
    checkFrames(stream.finish(), channels);

    // The whole-buffer decoder and its conversion, as the audio processor runs them.
    parlen::audio::Mp3Audio audio;
    if (parlen::audio::decodeMp3(std::vector<uint8_t>(mp3, mp3 + mp3_size), audio)) {
        checkFrames(parlen::audio::convertPcm(audio.samples.data(), audio.samples.size() / audio.channels,
                                              audio.sample_rate, audio.channels, rate, channels),
                    channels);
    }
    return 0;
}
