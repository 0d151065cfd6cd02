#pragma once

// One spoken answer's MP3, decoded as one stream while it arrives in pieces (binary messages) cut
// anywhere: whole frames, several frames, a frame split across two pieces, a tag alone. Whatever
// the cut, the samples put out (finish() included), joined, are those of decoding the whole answer
// at once, converted to the service's rate and channel count by convertPcm.
//
// Use: open a stream when the answer opens, feed() every audio piece of that answer in the order
// received, whatever pauses lie between them, and finish() only when the answer ends (its end
// marker, the idle time after it played out, a stop). An interrupted answer may equally be dropped
// by destroying the stream; nothing else refers to it.
//
// Threads: no internal lock and no thread of its own. One caller at a time; calls may come from
// different threads when the caller orders them (for example under its own mutex).
// Lifetime: holds a libmpg123 decoder from construction to destruction.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/pcm_conversion.h"
#include "common/interfaces.h"

namespace parlen::audio {

class Mp3Stream : public common::IAnswerDecoder {
public:
    // Output at `sample_rate` Hz with `channels` interleaved channels (neither 0).
    Mp3Stream(uint32_t sample_rate, uint8_t channels);
    ~Mp3Stream() override;

    Mp3Stream(const Mp3Stream&) = delete;
    Mp3Stream& operator=(const Mp3Stream&) = delete;

    // Takes the next piece of the answer. `pcm` is replaced by the samples that became ready,
    // possibly none (the piece held half a frame, a tag, or frames the decoder's start-up
    // swallows): that is no error. Once the stream is found, a frame's sound comes with the piece
    // that completes it, except the last 5 ms or so when the rate is converted (the resampler's
    // look-ahead: they come with the next piece or finish()); finding the stream takes up to two
    // frames more where the answer starts (or resumes after garbage) inside a frame. False, with
    // "Failed to decode MP3 data" on standard error, when bytes of this piece had to be skipped as
    // no MP3 and nothing became ready (pcm is then empty); the stream goes on at the next good
    // frames. The first time the MP3's own rate or channel count is known and differs from the
    // output's, the "MP3 resampling" line is printed on standard output.
    bool feed(const std::vector<uint8_t>& data, std::vector<int16_t>& pcm) override;

    // At most `frames` MP3 frames are decoded by one call of feed() or resume(), so that a large
    // piece is decoded over several short calls; 0 (the default): no limit. Whatever the budget,
    // the samples put out, joined, are the same.
    void setFrameBudget(size_t frames);
    // True when the piece last fed still holds frames beyond the budget: call resume() (not
    // feed()) until it is false. Its failure, if any, is reported by the call that takes its last
    // bytes.
    bool hasMore() const override;
    bool resume(std::vector<int16_t>& pcm) override;

    // Ends the answer: returns what the bytes still held yield (frames not yet confirmed as MP3
    // that run to the end of the data; a frame cut short is dropped) and what the resampler held
    // back. The stream is then as new, ready for the next answer.
    std::vector<int16_t> finish() override;

private:
    enum class Candidate { FRAME, WAIT, NO_FRAME };

    void process(bool at_end, std::vector<int16_t>& pcm);
    bool settlePiece(std::vector<int16_t>& pcm);
    Candidate checkCandidate(size_t position, bool at_end) const;
    void decodeFrame(const uint8_t* frame, size_t length, std::vector<int16_t>& pcm);
    void takeFormat(std::vector<int16_t>& pcm);
    void skip(size_t from, size_t to);
    void restart();
    void openDecoder();

    const uint32_t sample_rate_;
    const uint8_t channels_;
    Mpg123Decoder decoder_;
    std::vector<int16_t> decoded_;  // libmpg123's output before conversion

    std::vector<uint8_t> pending_;  // received bytes not yet decoded or skipped
    uint64_t pending_offset_ = 0;   // position in the answer of pending_[0]
    size_t resume_at_ = 0;          // in pending_, where a piece beyond the budget goes on
    uint64_t tag_bytes_left_ = 0;   // of a tag being passed over
    bool at_answer_start_ = true;   // nothing taken yet: an ID3v2 tag may open the answer
    bool synced_ = false;           // pending_ starts where a frame of the stream is expected
    uint8_t stream_header_[4] = {};

    uint64_t piece_start_ = 0;    // position in the answer of the piece being fed
    uint64_t piece_skipped_ = 0;  // bytes of that piece skipped as no MP3
    bool piece_played_ = false;   // that piece yielded samples
    size_t frame_budget_ = 0;
    bool more_ = false;  // the piece holds frames beyond the last call's budget

    uint32_t mp3_rate_ = 0;
    uint32_t mp3_channels_ = 0;
    std::optional<PcmConverter> converter_;  // when the MP3's format differs from the output's
};

}  // namespace parlen::audio
