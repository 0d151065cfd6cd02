/*
 * Cuts an MP3 file held in memory into pieces, following a cut described in words.
 * Mp3Chunking::parse reads the words and describe writes them back; cutMp3 carries out the cut,
 * either along MP3 frame borders through splitMp3 or at plain byte positions. The frame borders
 * come from id3v2Length, which measures a leading tag, and mp3FrameLength, which computes a
 * frame's size from its header. Joined in order, the pieces give the file again, except that
 * cutMp3 may put a made tag in front.
 */
#include "mp3_chunker.h"

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <stdexcept>

namespace parlen::sim {

namespace {

// Indexed by the bit rate field of the frame header. The zeros at both ends mean that no frame
// length can be computed.
constexpr std::array<int, 16> MPEG1_KBPS = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<int, 16> MPEG2_KBPS = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr std::array<int, 3> MPEG1_RATES = {44100, 48000, 32000};

std::size_t id3v2Length(const std::vector<uint8_t>& mp3) {
    if (mp3.size() < 10 || mp3[0] != 'I' || mp3[1] != 'D' || mp3[2] != '3') {
        return 0;
    }
    // Each size byte carries seven bits, so 0, 0, 2, 1 means 2 * 128 + 1 = 257. The ten header
    // bytes are not included in it, which makes the whole tag 267 bytes long.
    const std::size_t size = (std::size_t{mp3[6]} << 21) | (std::size_t{mp3[7]} << 14) |
                             (std::size_t{mp3[8]} << 7) | std::size_t{mp3[9]};
    // Limited to the file size, because callers use the result as an offset into the vector.
    return std::min(mp3.size(), 10 + size);
}

// An ID3v2.3 tag holding a title, for answers whose file has no tag of its own.
std::vector<uint8_t> madeTag() {
    const std::string title = "Parlen answer";
    // The frame size is the 13 letters plus the encoding byte before them, 14; the ten bytes of
    // frame header do not count.
    std::vector<uint8_t> frame = {'T', 'I', 'T', '2', 0, 0, 0, static_cast<uint8_t>(title.size() + 1), 0, 0, 0};
    frame.insert(frame.end(), title.begin(), title.end());
    // The size here is 24, the whole title frame. A single byte is enough only while the frame
    // stays below 128 bytes, as a tag size has seven bits per byte.
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, static_cast<uint8_t>(frame.size())};
    tag.insert(tag.end(), frame.begin(), frame.end());
    return tag;
}

constexpr unsigned long long LARGEST_PIECE = 1ULL << 30;

// The next word of `words` as a whole number from min to max, or nothing with `error` set.
std::optional<unsigned long long> takeNumber(const std::vector<std::string>& words, std::size_t& next,
                                             unsigned long long min, unsigned long long max, const std::string& what,
                                             std::string& error) {
    // Set in advance so that each failing return below carries it; success clears it at the end.
    error = "\"" + words[0] + "\": " + what + " must be a whole number from " + std::to_string(min) + " to " +
            std::to_string(max);
    if (next >= words.size()) {
        return std::nullopt;
    }
    const std::string& word = words[next++];
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(word, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stoull stops at the first character it cannot use, so "12x" gives 12 with used at 2 of 3. It
    // also accepts a minus sign and wraps the value around, hence the test for '-'.
    if (used != word.size() || word[0] == '-' || value < min || value > max) {
        return std::nullopt;
    }
    error.clear();
    return value;
}

}  // namespace

std::optional<Mp3Chunking> Mp3Chunking::parse(const std::string& text, std::string& error) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        error = "the cut is packed [N], frame, bytes N or random N SEED";
        return std::nullopt;
    }
    Mp3Chunking chunking;
    std::size_t next = 1;
    std::optional<unsigned long long> size;
    if (words[0] == "packed") {
        // The size is optional here, so a following "first" belongs to the ending and must not be
        // read as a number.
        if (next < words.size() && words[next] != "first") {
            size = takeNumber(words, next, 1, LARGEST_PIECE, "the size", error);
            if (!size) {
                return std::nullopt;
            }
        }
    } else if (words[0] == "frame") {
        chunking.cut = Cut::FRAME;
    } else if (words[0] == "bytes" || words[0] == "random") {
        chunking.cut = words[0] == "bytes" ? Cut::BYTES : Cut::RANDOM;
        size = takeNumber(words, next, 1, LARGEST_PIECE, "the size", error);
        if (!size) {
            return std::nullopt;
        }
        if (chunking.cut == Cut::RANDOM) {
            const auto seed = takeNumber(words, next, 0, 0xFFFFFFFFULL, "the seed", error);
            if (!seed) {
                return std::nullopt;
            }
            chunking.seed = static_cast<uint32_t>(*seed);
        }
    } else {
        error = "the cut is packed [N], frame, bytes N or random N SEED";
        return std::nullopt;
    }
    if (size) {
        chunking.bytes = static_cast<std::size_t>(*size);
    }
    if (next < words.size()) {
        // Exactly two words must be left, which also keeps words[next + 1] in range. In "bytes 500
        // first tag" next is 2 and there are 4 words.
        const bool first_word = words[next] == "first" && next + 2 == words.size();
        if (!first_word || (words[next + 1] != "tag" && words[next + 1] != "info")) {
            error = "after the cut only \"first tag\" or \"first info\" may follow";
            return std::nullopt;
        }
        chunking.first = words[next + 1] == "tag" ? First::TAG : First::INFO;
    }
    return chunking;
}

// Gives the cut in the form that parse reads, with the size written out even if it was left to its
// default; "frame" uses no size.
std::string Mp3Chunking::describe() const {
    std::string text;
    switch (cut) {
        case Cut::PACKED:
            text = "packed " + std::to_string(bytes);
            break;
        case Cut::FRAME:
            text = "frame";
            break;
        case Cut::BYTES:
            text = "bytes " + std::to_string(bytes);
            break;
        case Cut::RANDOM:
            text = "random " + std::to_string(bytes) + " " + std::to_string(seed);
            break;
    }
    if (first == First::TAG) {
        text += " first tag";
    } else if (first == First::INFO) {
        text += " first info";
    }
    return text;
}

std::vector<std::vector<uint8_t>> cutMp3(const std::vector<uint8_t>& mp3, const Mp3Chunking& chunking) {
    using Cut = Mp3Chunking::Cut;
    using First = Mp3Chunking::First;
    std::vector<std::vector<uint8_t>> pieces;
    std::size_t at = 0;
    if (chunking.first != First::AUDIO) {
        at = id3v2Length(mp3);
        // The file's own tag goes alone for both TAG and INFO; a tag is made only for TAG.
        if (at > 0) {
            pieces.emplace_back(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (chunking.first == First::TAG) {
            pieces.push_back(madeTag());
        }
        const std::size_t length = mp3FrameLength(mp3.data() + at, mp3.size() - at);
        // INFO sends the first MP3 frame alone, whatever it holds. A frame that runs past the end
        // of the file stays in the rest.
        if (chunking.first == First::INFO && length > 0 && at + length <= mp3.size()) {
            pieces.emplace_back(mp3.begin() + static_cast<std::ptrdiff_t>(at),
                                mp3.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
    }
    const std::vector<uint8_t> rest(mp3.begin() + static_cast<std::ptrdiff_t>(at), mp3.end());
    // At least 1, since zero would divide by zero in the random cut and never advance in the bytes
    // cut.
    const std::size_t bytes = std::max<std::size_t>(chunking.bytes, 1);
    std::vector<std::vector<uint8_t>> cut;
    if (chunking.cut == Cut::PACKED || chunking.cut == Cut::FRAME) {
        // With a limit of 1 no two MP3 frames fit together, so each becomes a piece of its own.
        cut = splitMp3(rest, chunking.cut == Cut::PACKED ? bytes : 1);
    } else {
        // The standard fixes the number sequence of mt19937, so the same seed, size and file give
        // the same cuts. Each random piece has from 1 to bytes bytes, less at the end of the file.
        std::mt19937 random(chunking.seed);
        for (std::size_t from = 0; from < rest.size();) {
            const std::size_t take =
                std::min(rest.size() - from, chunking.cut == Cut::BYTES ? bytes : 1 + random() % bytes);
            cut.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(from),
                             rest.begin() + static_cast<std::ptrdiff_t>(from + take));
            from += take;
        }
    }
    pieces.insert(pieces.end(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
    return pieces;
}

// Returns the length the header announces, or 0 if it is no usable Layer III header. The length
// may exceed available, so callers must compare it with what is left.
std::size_t mp3FrameLength(const uint8_t* bytes, std::size_t available) {
    if (available < 4 || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const int version = (bytes[1] >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (bytes[1] >> 1) & 0x03;    // 1: Layer III
    const int bitrate_index = (bytes[2] >> 4) & 0x0F;
    const int rate_index = (bytes[2] >> 2) & 0x03;
    const int padding = (bytes[2] >> 1) & 0x01;
    // Also keeps the index into MPEG1_RATES, which has three entries, in range.
    if (version == 1 || layer != 1 || rate_index == 3) {
        return 0;
    }
    const bool mpeg1 = version == 3;
    const int kbps = mpeg1 ? MPEG1_KBPS[bitrate_index] : MPEG2_KBPS[bitrate_index];
    // MPEG-2 halves the rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    const int rate = MPEG1_RATES[rate_index] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    if (kbps == 0) {
        return 0;
    }
    const int samples_per_frame_8 = mpeg1 ? 144 : 72;  // samples per frame / 8
    // For the header FF FB 90 00 this is 144 * 128 * 1000 / 44100 = 417 after rounding down; the
    // padding bit would make it 418.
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
        // No header or a frame cut short: the remaining bytes are handled below without regard to
        // frames.
        if (length == 0 || at + length > mp3.size()) {
            break;
        }
        // With a limit of 1000 and frames of 417 bytes, two make 834 and a third would make 1251,
        // so it starts a new piece. A frame above the limit gets a piece to itself.
        if (!leading && !piece.empty() && piece.size() + length > max_piece_bytes) {
            pieces.push_back(std::move(piece));
            // A moved-from vector has no specified content, so it is emptied before it is filled
            // again.
            piece.clear();
        }
        piece.insert(piece.end(), mp3.begin() + static_cast<std::ptrdiff_t>(at),
                     mp3.begin() + static_cast<std::ptrdiff_t>(at + length));
        leading = false;
        at += length;
    }

    const std::size_t rest = mp3.size() - at;
    // A remainder of up to 128 bytes joins the last piece, even if that exceeds the limit.
    if (rest > 0 && rest <= 128 && !piece.empty()) {
        piece.insert(piece.end(), mp3.begin() + static_cast<std::ptrdiff_t>(at), mp3.end());
        at = mp3.size();
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    // A longer remainder, or a file without any tag or frame, is cut by size alone. An empty file
    // gives no pieces.
    while (at < mp3.size()) {
        const std::size_t take = std::min(max_piece_bytes, mp3.size() - at);
        pieces.emplace_back(mp3.begin() + static_cast<std::ptrdiff_t>(at),
                            mp3.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }
    return pieces;
}

}  // namespace parlen::sim
