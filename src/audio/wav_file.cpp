/*
 * Reads a whole WAV file into memory, then walks its RIFF chunks from byte 12 until the data chunk
 * is decoded. The format chunk must come before the data chunk, because its channel count sets the
 * frame size and its rate helps decide whether convertPcm is needed. The caller's vector is
 * assigned only on the success path, so a false result leaves its former content in place.
 */
#include "audio/wav_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "audio/pcm_conversion.h"

namespace parlen::audio {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// The rates ALSA's own plugins take. Beyond them a header is no sound file: converting a rate of
// 1 Hz or 4 GHz would cost the resampler seconds and hundreds of megabytes for a few samples.
constexpr uint32_t MIN_WAV_RATE = 4000;
constexpr uint32_t MAX_WAV_RATE = 768000;

// Joins two little-endian bytes, so 0x80 0x3E gives 0x3E80 = 16000 on any host. There is no bounds
// check here: the caller must ensure that offset + 1 lies inside the buffer.
uint16_t readU16(const std::vector<uint8_t>& bytes, uint64_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

uint32_t readU32(const std::vector<uint8_t>& bytes, uint64_t offset) {
    return static_cast<uint32_t>(readU16(bytes, offset)) | (static_cast<uint32_t>(readU16(bytes, offset + 2)) << 16);
}

struct WavFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
};

// WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format GUID.
bool parseFormat(const std::vector<uint8_t>& bytes, uint64_t offset, uint32_t size, WavFormat& format) {
    if (size < 16) {
        return false;
    }
    format.tag = readU16(bytes, offset);
    format.channels = readU16(bytes, offset + 2);
    format.sample_rate = readU32(bytes, offset + 4);
    format.bits_per_sample = readU16(bytes, offset + 14);
    if (format.tag == FORMAT_EXTENSIBLE) {
        // The GUID starts at byte 24 of the 40-byte extended layout, so a shorter chunk may not
        // hold it.
        if (size < 40) {
            return false;
        }
        format.tag = readU16(bytes, offset + 24);
    }
    return format.tag == FORMAT_PCM && format.bits_per_sample == 16 && format.channels > 0 &&
           format.sample_rate >= MIN_WAV_RATE && format.sample_rate <= MAX_WAV_RATE;
}

}  // namespace

bool loadWavFile(const std::string& path, uint32_t sample_rate, uint8_t channels, std::vector<int16_t>& samples) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return false;
    }

    WavFormat format;
    bool have_format = false;
    uint64_t offset = 12;
    // A chunk header takes 8 bytes. The 64-bit offset cannot wrap when a 32-bit size is added, so
    // an oversized chunk just ends the loop and the load fails.
    while (offset + 8 <= bytes.size()) {
        const uint32_t chunk_size = readU32(bytes, offset + 4);
        const uint64_t body = offset + 8;
        const uint64_t available = bytes.size() - body;
        if (std::memcmp(bytes.data() + offset, "fmt ", 4) == 0) {
            // The claimed size must fit in the file before parseFormat reads by it; unlike a data
            // chunk, a cut format chunk is refused.
            if (chunk_size > available || !parseFormat(bytes, body, chunk_size, format)) {
                return false;
            }
            have_format = true;
        } else if (std::memcmp(bytes.data() + offset, "data", 4) == 0) {
            if (!have_format) {
                return false;
            }
            const uint64_t frame_bytes = 2ULL * format.channels;
            // A stereo frame is 4 bytes, so a chunk claiming 1000 bytes of which 10 remain gives
            // 10 / 4 = 2 frames and drops the last 2 bytes.
            const uint64_t frames = std::min<uint64_t>(chunk_size, available) / frame_bytes;
            std::vector<int16_t> data(frames * format.channels);
            for (uint64_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<int16_t>(readU16(bytes, body + 2 * i));
            }
            if (format.sample_rate == sample_rate && format.channels == channels) {
                samples = std::move(data);
            } else {
                samples = convertPcm(data.data(), frames, format.sample_rate, format.channels, sample_rate, channels);
            }
            return true;
        }
        // Chunk bodies are padded to an even length.
        offset = body + chunk_size + (chunk_size & 1U);
    }
    return false;
}

}  // namespace parlen::audio
