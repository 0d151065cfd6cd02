#pragma once

// Cuts an MP3 file into pieces for binary frames. The service decodes every frame on its own, so
// a piece holds whole MP3 frames only: a cut inside an MP3 frame would lose that frame's sound.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parlen::sim {

// Whole MP3 frames (MPEG-1/2/2.5 Layer III) packed into pieces of at most max_piece_bytes; a
// single MP3 frame larger than that goes alone. Bytes before the first frame (an ID3v2 tag) go
// with the first piece, bytes after the last (an ID3v1 tag) with the last. Data that is not MP3
// from some point on is cut from there in pieces of max_piece_bytes. Concatenated, the pieces
// are exactly the input.
std::vector<std::vector<uint8_t>> splitMp3(const std::vector<uint8_t>& mp3, std::size_t max_piece_bytes);

// Length in bytes of the Layer III frame whose header starts at bytes, or 0 when there is none.
std::size_t mp3FrameLength(const uint8_t* bytes, std::size_t available);

}  // namespace parlen::sim
