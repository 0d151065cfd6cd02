#include "audio/mp3_stream.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <utility>

namespace parlen::audio {

namespace {

// Headers that must follow a frame header at the right distances before the stream is taken to
// begin there (at the answer's start, or after bytes that are no MP3), unless the frames run
// exactly to the end of what has arrived, as they do when pieces hold whole frames. A chance sync
// word in other data is thereby not taken for MP3; an answer cut inside frames starts up to two
// frames later than it could.
constexpr int CONFIRMING_HEADERS = 2;

// An ID3v1 tag: "TAG" and 125 bytes more, after the last frame.
constexpr size_t ID3V1_LENGTH = 128;

bool isId3v1(const uint8_t* bytes) {
    return bytes[0] == 'T' && bytes[1] == 'A' && bytes[2] == 'G';
}

// Room for the samples of one frame: 1152 per channel, two channels.
constexpr size_t DECODE_BUFFER_SAMPLES = 4608;

}  // namespace

Mp3Stream::Mp3Stream(uint32_t sample_rate, uint8_t channels)
    : sample_rate_(sample_rate), channels_(channels), decoded_(DECODE_BUFFER_SAMPLES) {
    openDecoder();
}

// A decoder of its own for every stream: one reopened with mpg123_open_feed reports no new format
// when the next stream has the format of the last, and its frames would then be decoded to no known
// format and thrown away.
void Mp3Stream::openDecoder() {
    if (decoder_) {
        mpg123_close(decoder_.get());
    }
    decoder_ = newMpg123Decoder();
    if (decoder_) {
        // Only whole frames are fed, so each can be decoded without waiting for the next header.
        mpg123_param(decoder_.get(), MPG123_ADD_FLAGS, MPG123_NO_READAHEAD, 0.0);
        if (mpg123_open_feed(decoder_.get()) != MPG123_OK) {
            decoder_.reset();
        }
    }
}

Mp3Stream::~Mp3Stream() {
    if (decoder_) {
        mpg123_close(decoder_.get());
    }
}

void Mp3Stream::setFrameBudget(size_t frames) {
    frame_budget_ = frames;
}

bool Mp3Stream::feed(const std::vector<uint8_t>& data, std::vector<int16_t>& pcm) {
    pcm.clear();
    if (!decoder_) {
        std::cerr << "Failed to decode MP3 data\n";
        return false;
    }
    piece_start_ = pending_offset_ + pending_.size();
    piece_skipped_ = 0;
    piece_played_ = false;
    pending_.insert(pending_.end(), data.begin(), data.end());
    return settlePiece(pcm);
}

bool Mp3Stream::hasMore() const {
    return more_;
}

bool Mp3Stream::resume(std::vector<int16_t>& pcm) {
    pcm.clear();
    return !more_ || settlePiece(pcm);
}

// Decodes what the budget allows of the piece being fed; its failure is told once, when all of it
// has been taken.
bool Mp3Stream::settlePiece(std::vector<int16_t>& pcm) {
    more_ = false;
    process(false, pcm);
    piece_played_ = piece_played_ || !pcm.empty();
    if (!more_ && piece_skipped_ > 0 && !piece_played_) {
        std::cerr << "Failed to decode MP3 data\n";
        return false;
    }
    return true;
}

std::vector<int16_t> Mp3Stream::finish() {
    std::vector<int16_t> pcm;
    if (decoder_) {
        piece_start_ = pending_offset_ + pending_.size();
        const size_t budget = std::exchange(frame_budget_, 0);
        process(true, pcm);
        frame_budget_ = budget;
    }
    if (converter_) {
        converter_->finish(pcm);
    }
    restart();
    return pcm;
}

// Takes from pending_ what can be decided now: tags are passed over, frames of the stream are
// decoded as soon as they are whole, and bytes that cannot begin a frame are skipped. What might
// still turn out to be a frame waits for more data, unless `at_end`.
void Mp3Stream::process(bool at_end, std::vector<int16_t>& pcm) {
    size_t position = std::exchange(resume_at_, 0);
    size_t frames = 0;
    while (position < pending_.size()) {
        const size_t available = pending_.size() - position;
        const uint8_t* bytes = pending_.data() + position;
        if (tag_bytes_left_ > 0) {
            const size_t passed = static_cast<size_t>(std::min<uint64_t>(tag_bytes_left_, available));
            tag_bytes_left_ -= passed;
            position += passed;
            continue;
        }
        if (at_answer_start_) {
            static constexpr uint8_t ID3[3] = {'I', 'D', '3'};
            if (std::equal(bytes, bytes + std::min<size_t>(3, available), ID3) && available < 10 && !at_end) {
                break;
            }
            at_answer_start_ = false;
            tag_bytes_left_ = available >= 10 ? id3v2TagLength(bytes) : 0;
            if (tag_bytes_left_ > 0) {
                continue;
            }
        }
        if (synced_) {
            if (available < 4) {
                break;
            }
            if (isId3v1(bytes)) {
                tag_bytes_left_ = ID3V1_LENGTH;
                continue;
            }
            const size_t length = mpegFrameLength(bytes);
            if (length > 0 && sameMpegStream(stream_header_, bytes)) {
                if (available < length) {
                    break;
                }
                if (frame_budget_ > 0 && frames == frame_budget_) {
                    more_ = true;
                    break;
                }
                ++frames;
                decodeFrame(bytes, length, pcm);
                position += length;
                continue;
            }
            synced_ = false;
        }
        size_t candidate = position;
        Candidate found = Candidate::NO_FRAME;
        for (; candidate < pending_.size(); ++candidate) {
            if (pending_[candidate] == 0xFF && (found = checkCandidate(candidate, at_end)) != Candidate::NO_FRAME) {
                break;
            }
        }
        skip(position, candidate);
        position = candidate;
        if (found != Candidate::FRAME) {
            break;
        }
        synced_ = true;
        std::memcpy(stream_header_, pending_.data() + candidate, sizeof stream_header_);
    }
    if (more_) {
        // The rest of a large piece waits where it is: moving it to the front at every call
        // would cost a copy of the whole piece per call.
        resume_at_ = position;
        return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
    pending_offset_ += position;
}

// Whether the stream begins at `position`: its header and the next CONFIRMING_HEADERS agree, or
// its frames run exactly to the end of the data (to or past the end, when no more will come).
Mp3Stream::Candidate Mp3Stream::checkCandidate(size_t position, bool at_end) const {
    const size_t size = pending_.size();
    if (size - position < 4) {
        return at_end ? Candidate::NO_FRAME : Candidate::WAIT;
    }
    const uint8_t* first = pending_.data() + position;
    size_t length = mpegFrameLength(first);
    if (length == 0) {
        return Candidate::NO_FRAME;
    }
    for (int confirmed = 0; confirmed < CONFIRMING_HEADERS; ++confirmed) {
        const size_t next = position + length;
        if (next == size) {
            return Candidate::FRAME;
        }
        if (next + 4 > size) {
            return at_end ? Candidate::FRAME : Candidate::WAIT;
        }
        const uint8_t* header = pending_.data() + next;
        if (isId3v1(header)) {
            return Candidate::FRAME;
        }
        length = mpegFrameLength(header);
        if (length == 0 || !sameMpegStream(first, header)) {
            return Candidate::NO_FRAME;
        }
        position = next;
    }
    return Candidate::FRAME;
}

void Mp3Stream::decodeFrame(const uint8_t* frame, size_t length, std::vector<int16_t>& pcm) {
    mpg123_feed(decoder_.get(), frame, length);
    for (;;) {
        size_t bytes = 0;
        const int result =
            mpg123_read(decoder_.get(), decoded_.data(), decoded_.size() * sizeof(int16_t), &bytes);
        if (result == MPG123_NEW_FORMAT) {
            takeFormat(pcm);
            continue;
        }
        const uint64_t frames = mp3_channels_ == 0 ? 0 : bytes / sizeof(int16_t) / mp3_channels_;
        if (converter_) {
            converter_->convert(decoded_.data(), frames, pcm);
        } else {
            pcm.insert(pcm.end(), decoded_.begin(), decoded_.begin() + static_cast<std::ptrdiff_t>(frames * mp3_channels_));
        }
        // MPG123_NEED_MORE: the frame is used up. An error leaves the frame to the decoder's own
        // recovery; the next frame goes on.
        if (result != MPG123_OK) {
            return;
        }
    }
}

void Mp3Stream::takeFormat(std::vector<int16_t>& pcm) {
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    mpg123_getformat(decoder_.get(), &rate, &channels, &encoding);
    if (rate <= 0 || channels <= 0) {
        return;
    }
    if (static_cast<uint32_t>(rate) == mp3_rate_ && static_cast<uint32_t>(channels) == mp3_channels_) {
        return;
    }
    // A new format mid-answer starts a new conversion; what the old one held back comes first.
    if (converter_) {
        converter_->finish(pcm);
    }
    mp3_rate_ = static_cast<uint32_t>(rate);
    mp3_channels_ = static_cast<uint32_t>(channels);
    converter_.reset();
    if (mp3_rate_ != sample_rate_ || mp3_channels_ != channels_) {
        std::cout << mp3ResamplingLine(mp3_rate_, mp3_channels_, sample_rate_, channels_);
        converter_.emplace(mp3_rate_, mp3_channels_, sample_rate_, channels_);
    }
}

// Counts what of [from, to) in pending_ belongs to the piece being fed.
void Mp3Stream::skip(size_t from, size_t to) {
    const uint64_t begin = std::max(pending_offset_ + from, piece_start_);
    const uint64_t end = pending_offset_ + to;
    if (end > begin) {
        piece_skipped_ += end - begin;
    }
}

void Mp3Stream::restart() {
    pending_.clear();
    pending_offset_ = 0;
    resume_at_ = 0;
    tag_bytes_left_ = 0;
    at_answer_start_ = true;
    synced_ = false;
    piece_start_ = 0;
    piece_skipped_ = 0;
    more_ = false;
    mp3_rate_ = 0;
    mp3_channels_ = 0;
    converter_.reset();
    openDecoder();
}

}  // namespace parlen::audio
