#include "mp3_chunker.h"

#include <algorithm>
#include <array>

namespace parlen::sim {

namespace {

constexpr std::array<int, 16> MPEG1_KBPS = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<int, 16> MPEG2_KBPS = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr std::array<int, 3> MPEG1_RATES = {44100, 48000, 32000};

std::size_t id3v2Length(const std::vector<uint8_t>& mp3) {
    if (mp3.size() < 10 || mp3[0] != 'I' || mp3[1] != 'D' || mp3[2] != '3') {
        return 0;
    }
    const std::size_t size = (std::size_t{mp3[6]} << 21) | (std::size_t{mp3[7]} << 14) |
                             (std::size_t{mp3[8]} << 7) | std::size_t{mp3[9]};
    return std::min(mp3.size(), 10 + size);
}

}  // namespace

std::size_t mp3FrameLength(const uint8_t* bytes, std::size_t available) {
    if (available < 4 || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const int version = (bytes[1] >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (bytes[1] >> 1) & 0x03;    // 1: Layer III
    const int bitrate_index = (bytes[2] >> 4) & 0x0F;
    const int rate_index = (bytes[2] >> 2) & 0x03;
    const int padding = (bytes[2] >> 1) & 0x01;
    if (version == 1 || layer != 1 || rate_index == 3) {
        return 0;
    }
    const bool mpeg1 = version == 3;
    const int kbps = mpeg1 ? MPEG1_KBPS[bitrate_index] : MPEG2_KBPS[bitrate_index];
    const int rate = MPEG1_RATES[rate_index] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    if (kbps == 0) {
        return 0;
    }
    const int samples_per_frame_8 = mpeg1 ? 144 : 72;  // samples per frame / 8
    return static_cast<std::size_t>(samples_per_frame_8 * kbps * 1000 / rate + padding);
}

std::vector<std::vector<uint8_t>> splitMp3(const std::vector<uint8_t>& mp3, std::size_t max_piece_bytes) {
    max_piece_bytes = std::max<std::size_t>(max_piece_bytes, 1);
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint8_t> piece;
    std::size_t at = id3v2Length(mp3);
    piece.assign(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(at));
    bool leading = true;  // the tag rides with the first frame rather than going alone

    while (at < mp3.size()) {
        const std::size_t length = mp3FrameLength(mp3.data() + at, mp3.size() - at);
        if (length == 0 || at + length > mp3.size()) {
            break;
        }
        if (!leading && !piece.empty() && piece.size() + length > max_piece_bytes) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
        piece.insert(piece.end(), mp3.begin() + static_cast<std::ptrdiff_t>(at),
                     mp3.begin() + static_cast<std::ptrdiff_t>(at + length));
        leading = false;
        at += length;
    }

    const std::size_t rest = mp3.size() - at;
    if (rest > 0 && rest <= 128 && !piece.empty()) {
        piece.insert(piece.end(), mp3.begin() + static_cast<std::ptrdiff_t>(at), mp3.end());
        at = mp3.size();
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    while (at < mp3.size()) {
        const std::size_t take = std::min(max_piece_bytes, mp3.size() - at);
        pieces.emplace_back(mp3.begin() + static_cast<std::ptrdiff_t>(at),
                            mp3.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }
    return pieces;
}

}  // namespace parlen::sim
