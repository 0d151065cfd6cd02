/*
 * Decodes MP3 data held in memory into 16-bit samples, and reads the frame and tag headers needed
 * to find where the audio begins. decodeMp3 skips to the first believable frame, then lets
 * libmpg123 pull the rest through a pair of read and seek callbacks. The header helpers work on
 * raw bytes without a length, so their callers check that enough bytes are left: 4 for a frame
 * header, 10 for a tag header.
 */
#include "audio/mp3_decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace parlen::audio {

namespace {

// libmpg123 reads the data through these as if from a seekable file, so that it finds the
// encoder's gapless information and decodes up to the last frame.
struct MemoryReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
};

mpg123_ssize_t readMemory(void* handle, void* buffer, size_t count) {
    auto* reader = static_cast<MemoryReader*>(handle);
    // The position never passes the size, so the subtraction cannot wrap; at the end n is 0, which
    // the library takes as end of file.
    const size_t n = std::min(count, reader->size - reader->position);
    if (n > 0) {
        std::memcpy(buffer, reader->data + reader->position, n);
    }
    reader->position += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t seekMemory(void* handle, off_t offset, int whence) {
    auto* reader = static_cast<MemoryReader*>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<off_t>(reader->position);
    } else if (whence == SEEK_END) {
        base = static_cast<off_t>(reader->size);
    } else if (whence != SEEK_SET) {
        return -1;
    }
    // Compared before adding, so the sum stays between 0 and the size. With 100 bytes, -10 from
    // the end gives 90, while +1 from the end is refused.
    if (offset < -base || offset > static_cast<off_t>(reader->size) - base) {
        return -1;
    }
    reader->position = static_cast<size_t>(base + offset);
    return base + offset;
}

// Where the first MP3 frame starts: the first frame header followed by consistent headers for
// ten frames or up to the end of the data. A lone sync word in other data (PCM, text, pictures
// in a tag) is thereby not taken for MP3. data.size() when there is none.
size_t findFirstFrame(const std::vector<uint8_t>& data) {
    constexpr int FRAMES_TO_MATCH = 10;
    size_t start = 0;
    if (data.size() >= 10) {
        // A tag that claims to be longer than the data puts start past the end; the loop then does
        // not run and the result is "none".
        start = id3v2TagLength(data.data());
    }
    for (size_t candidate = start; candidate + 4 <= data.size(); ++candidate) {
        size_t position = candidate;
        size_t length = mpegFrameLength(&data[position]);
        bool chained = length != 0;
        for (int matched = 0; chained && matched < FRAMES_TO_MATCH; ++matched) {
            const size_t next = position + length;
            // No room for another header: the data ended while the chain still held, so the
            // candidate counts, which lets short clips pass.
            if (next + 4 > data.size()) {
                break;
            }
            length = mpegFrameLength(&data[next]);
            // Compared with the candidate, not with the previous frame, so the whole chain has to
            // agree with its first header.
            chained = length != 0 && sameMpegStream(&data[candidate], &data[next]);
            position = next;
        }
        if (chained) {
            return candidate;
        }
    }
    return data.size();
}

}  // namespace

bool decodeMp3(const std::vector<uint8_t>& data, Mp3Audio& audio) {
    // Cleared first, so nothing from an earlier call remains whatever the outcome.
    audio = Mp3Audio{};
    const size_t first_frame = findFirstFrame(data);
    if (first_frame == data.size()) {
        return false;
    }
    Mpg123Decoder handle = newMpg123Decoder();
    MemoryReader reader{data.data() + first_frame, data.size() - first_frame, 0};
    if (!handle || mpg123_replace_reader_handle(handle.get(), readMemory, seekMemory, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle.get(), &reader) != MPG123_OK) {
        return false;
    }
    std::vector<int16_t> chunk(16384);
    bool have_format = false;
    for (;;) {
        size_t bytes = 0;
        const int result = mpg123_read(handle.get(), chunk.data(), chunk.size() * sizeof(int16_t), &bytes);
        // The library reports the format before the samples that have it, so the rate and channel
        // count are known before anything is stored.
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(handle.get(), &rate, &channels, &encoding);
            // Audio has room for one rate and channel count, so decoding stops where they change
            // and keeps what came before.
            if (have_format && (static_cast<uint32_t>(rate) != audio.sample_rate ||
                                static_cast<uint32_t>(channels) != audio.channels)) {
                break;
            }
            audio.sample_rate = static_cast<uint32_t>(rate);
            audio.channels = static_cast<uint32_t>(channels);
            have_format = rate > 0 && channels > 0;
            continue;
        }
        // Comes before the result is tested, so samples delivered together with the final status
        // are kept.
        if (have_format) {
            audio.samples.insert(audio.samples.end(), chunk.begin(),
                                 chunk.begin() + static_cast<std::ptrdiff_t>(bytes / sizeof(int16_t)));
        }
        if (result != MPG123_OK) {
            break;
        }
    }
    mpg123_close(handle.get());
    if (!have_format) {
        return false;
    }
    // Cuts a partial frame at the end: 7 stereo samples become 6. The have_format test above
    // guarantees a channel count above zero for the division.
    audio.samples.resize(audio.samples.size() - audio.samples.size() % audio.channels);
    return !audio.samples.empty();
}

// Computes a frame's length in bytes, header included, from its first four bytes, or 0 if they
// cannot start a frame. For FF FB 90 00 the fields give MPEG 1, layer 3, 128 kbit/s and 44100 Hz,
// and 144 * 128000 / 44100 rounds down to 417.
size_t mpegFrameLength(const uint8_t* header) {
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const int version = (header[1] >> 3) & 3;  // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    const int layer = 4 - ((header[1] >> 1) & 3);  // 4: reserved
    const int bitrate_index = header[2] >> 4;
    const int rate_index = (header[2] >> 2) & 3;
    // These values have no usable table entry; letting them through would index outside a table,
    // divide by a zero rate or give a length without a bitrate.
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
        return 0;
    }
    static constexpr int KBPS[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    };
    static constexpr int RATES[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = version == 3;
    const size_t bitrate = static_cast<size_t>(KBPS[mpeg1 ? 0 : 1][layer - 1][bitrate_index]) * 1000;
    const size_t rate = static_cast<size_t>(RATES[version][rate_index]);
    const size_t padding = (header[2] >> 1) & 1;
    if (layer == 1) {
        // Layer 1 counts in units of four bytes, so the division must round before the
        // multiplication: 384 kbit/s at 48000 Hz gives 96 units, 384 bytes.
        return (12 * bitrate / rate + padding) * 4;
    }
    if (layer == 3 && !mpeg1) {
        // Half the factor of the general case, since these frames hold half as many samples: 64
        // kbit/s at 22050 Hz gives 208 bytes.
        return 72 * bitrate / rate + padding;
    }
    return 144 * bitrate / rate + padding;
}

bool sameMpegStream(const uint8_t* a, const uint8_t* b) {
    // Compares sync, version, layer and sample rate. The masks leave out the checksum bit, bitrate
    // and padding, which may differ between frames of one stream, as with variable bitrate.
    return ((a[1] ^ b[1]) & 0xFE) == 0 && ((a[2] ^ b[2]) & 0x0C) == 0;
}

size_t id3v2TagLength(const uint8_t* header) {
    // "ID3", version, flags, then the body size in four 7-bit bytes; a footer follows when flagged.
    if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') {
        return 0;
    }
    // Seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257, so without a footer the tag takes 267
    // bytes.
    const size_t size = (static_cast<size_t>(header[6] & 0x7F) << 21) | (static_cast<size_t>(header[7] & 0x7F) << 14) |
                        (static_cast<size_t>(header[8] & 0x7F) << 7) | static_cast<size_t>(header[9] & 0x7F);
    return 10 + size + ((header[5] & 0x10) != 0 ? 10 : 0);
}

void Mpg123Deleter::operator()(mpg123_handle_struct* handle) const {
    mpg123_delete(handle);
}

Mpg123Decoder newMpg123Decoder() {
    int error = MPG123_OK;
    Mpg123Decoder handle(mpg123_new(nullptr, &error));
    if (!handle) {
        return handle;
    }
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Clears the accepted formats so that the loop below can allow signed 16-bit output alone,
    // which decodeMp3 relies on when it reads into an int16_t buffer. Each rate the library lists
    // is allowed, in mono and stereo.
    mpg123_format_none(handle.get());
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i) {
        mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    return handle;
}

std::string mp3ResamplingLine(uint32_t mp3_rate, uint32_t mp3_channels, uint32_t rate, uint32_t channels) {
    return "MP3 resampling: " + std::to_string(mp3_rate) + "Hz/" + std::to_string(mp3_channels) + "ch -> " +
           std::to_string(rate) + "Hz/" + std::to_string(channels) + "ch\n";
}

}  // namespace parlen::audio
