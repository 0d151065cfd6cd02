/*
 * Turns PCM into Opus packets, and Opus packets or whole MP3 buffers back into PCM, at one fixed
 * rate and channel count. initialize() has to succeed first, since encode() and decode() refuse to
 * work until it has set initialized_. The encoder and the Opus decoder each carry state from
 * packet to packet, so each has its own mutex, and one direction does not wait for the other. The
 * MP3 path uses neither codec object and takes no lock. Failures return false with a line on
 * standard error.
 */
#include "audio/processor_module.h"

#include <opus.h>

#include <iostream>

#include "audio/mp3_decoder.h"
#include "audio/pcm_conversion.h"

namespace parlen::audio {

// Size of the output buffer, also passed to Opus as its limit so that it cannot write past the
// end.
constexpr int MAX_OPUS_PACKET_BYTES = 4000;

AudioProcessorModule::AudioProcessorModule(uint32_t sample_rate, uint8_t channels, int bitrate, int complexity)
    : sample_rate_(sample_rate), channels_(channels), bitrate_(bitrate), complexity_(complexity) {}

AudioProcessorModule::~AudioProcessorModule() {
    release();
}

bool AudioProcessorModule::initialize() {
    if (initialized_) {
        return true;
    }
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(static_cast<opus_int32>(sample_rate_), channels_, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) {
        std::cerr << std::string("Failed to create Opus encoder: ") + opus_strerror(error) + "\n";
        encoder_ = nullptr;
        return false;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(complexity_));
    decoder_ = opus_decoder_create(static_cast<opus_int32>(sample_rate_), channels_, &error);
    if (error != OPUS_OK) {
        std::cerr << std::string("Failed to create Opus decoder: ") + opus_strerror(error) + "\n";
        decoder_ = nullptr;
        // Destroys the encoder made above, so a failed call leaves nothing half built and a later
        // one starts afresh.
        release();
        return false;
    }
    initialized_ = true;
    return true;
}

bool AudioProcessorModule::encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& encoded) {
    if (!initialized_) {
        std::cerr << "AudioProcessor not initialized\n";
        return false;
    }
    std::lock_guard<std::mutex> lock(encode_mutex_);
    // Room for the largest packet, cut to the real length on success. After a failure the buffer
    // keeps this size, so callers must go by the return value.
    encoded.resize(MAX_OPUS_PACKET_BYTES);
    // Opus counts samples per channel: 1920 interleaved stereo samples are 960 frames.
    const int frame_size = static_cast<int>(pcm.size() / channels_);
    // Opus must not be handed the null buffer of an empty input; it refuses a zero frame anyway.
    const opus_int32 length = pcm.empty() ? OPUS_BAD_ARG
                                          : opus_encode(encoder_, pcm.data(), frame_size, encoded.data(),
                                                        MAX_OPUS_PACKET_BYTES);
    if (length < 0) {
        std::cerr << std::string("Opus encode error: ") + opus_strerror(length) + "\n";
        return false;
    }
    encoded.resize(static_cast<size_t>(length));
    return true;
}

bool AudioProcessorModule::decode(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm,
                                  const std::string& format) {
    if (!initialized_) {
        std::cerr << "AudioProcessor not initialized\n";
        return false;
    }
    if (format == "opus") {
        return decodeOpusPacket(encoded, pcm);
    }
    if (format == "mp3") {
        return decodeMp3Data(encoded, pcm);
    }
    std::cerr << "Unsupported audio format: " + format + "\n";
    return false;
}

bool AudioProcessorModule::decodeOpusPacket(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm) {
    std::lock_guard<std::mutex> lock(decode_mutex_);
    // 20 ms of frames: 320 at 16 kHz, so 640 samples in stereo. Opus reports an error for a packet
    // that holds more.
    const int max_frames = static_cast<int>(sample_rate_ / 50);
    pcm.resize(static_cast<size_t>(max_frames) * channels_);
    const int frames = opus_decode(decoder_, encoded.data(), static_cast<opus_int32>(encoded.size()), pcm.data(),
                                   max_frames, 0);
    if (frames < 0) {
        std::cerr << std::string("Opus decode error: ") + opus_strerror(frames) + "\n";
        return false;
    }
    pcm.resize(static_cast<size_t>(frames) * channels_);
    return true;
}

bool AudioProcessorModule::decodeMp3Data(const std::vector<uint8_t>& encoded, std::vector<int16_t>& pcm) const {
    Mp3Audio audio;
    if (!decodeMp3(encoded, audio)) {
        std::cerr << "Failed to decode MP3 data\n";
        return false;
    }
    const uint32_t mp3_rate = audio.sample_rate;
    const uint32_t mp3_channels = audio.channels;
    if (mp3_rate == sample_rate_ && mp3_channels == channels_) {
        pcm = std::move(audio.samples);
        return true;
    }
    std::cout << mp3ResamplingLine(mp3_rate, mp3_channels, sample_rate_, channels_);
    // The frame count is per source channel: 2304 stereo samples are 1152 frames.
    pcm = convertPcm(audio.samples.data(), audio.samples.size() / mp3_channels, mp3_rate, mp3_channels, sample_rate_,
                     channels_);
    return true;
}

// Takes no lock, so no encode or decode may still be running. Nulling the pointers makes a
// repeated call harmless, as when the destructor follows a failed initialize().
void AudioProcessorModule::release() {
    if (encoder_ != nullptr) {
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
    }
    if (decoder_ != nullptr) {
        opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
    initialized_ = false;
}

}  // namespace parlen::audio
