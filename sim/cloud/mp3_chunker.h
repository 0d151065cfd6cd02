#pragma once

// Cuts an MP3 file into pieces for binary frames, in the ways a streaming speech backend may: whole
// MP3 frames packed into pieces of a size (the default), one MP3 frame per piece, every N bytes
// regardless of frames, or at random positions from a seed; the first piece may hold only a tag or
// only the first (Xing/Info) frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlen::sim {

// How an answer is cut. Written and read as a line of words (the `chunking` command, a scenario's
// "chunking"): "packed [N]" | "frame" | "bytes N" | "random N SEED", optionally followed by
// "first tag" or "first info".
struct Mp3Chunking {
    enum class Cut {
        PACKED,  // whole MP3 frames, as many as fit in `bytes` (a larger single frame goes alone)
        FRAME,   // one MP3 frame per piece
        BYTES,   // `bytes` each, the last one shorter, cut anywhere
        RANDOM,  // 1 to `bytes` each, lengths drawn from `seed`, cut anywhere
    };
    enum class First {
        AUDIO,  // the first piece is cut like the rest
        TAG,    // the first piece is an ID3v2 tag alone: the file's own, or a small one made here
        INFO,   // the first MP3 frame (lame's Xing/Info frame) alone, after the file's tag alone if it has one
    };
    Cut cut = Cut::PACKED;
    std::size_t bytes = 4096;
    uint32_t seed = 0;
    First first = First::AUDIO;

    static std::optional<Mp3Chunking> parse(const std::string& words, std::string& error);
    std::string describe() const;
};

// The pieces of `mp3` cut as `chunking` says. Concatenated, they are exactly the input, but for
// First::TAG with a file without a tag: then the made tag comes first.
std::vector<std::vector<uint8_t>> cutMp3(const std::vector<uint8_t>& mp3, const Mp3Chunking& chunking);

// Whole MP3 frames (MPEG-1/2/2.5 Layer III) packed into pieces of at most max_piece_bytes; a
// single MP3 frame larger than that goes alone. Bytes before the first frame (an ID3v2 tag) go
// with the first piece, bytes after the last (an ID3v1 tag) with the last. Data that is not MP3
// from some point on is cut from there in pieces of max_piece_bytes. Concatenated, the pieces
// are exactly the input.
std::vector<std::vector<uint8_t>> splitMp3(const std::vector<uint8_t>& mp3, std::size_t max_piece_bytes);

// Length in bytes of the Layer III frame whose header starts at bytes, or 0 when there is none.
std::size_t mp3FrameLength(const uint8_t* bytes, std::size_t available);

}  // namespace parlen::sim
