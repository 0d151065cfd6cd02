/*
 * Checks loadWavFile against WAV files assembled byte by byte, so that each header field can be
 * set to a correct or a deliberately odd value. A WavLayout describes a file, buildWav turns it
 * into bytes through the little-endian append helpers, and the fixture writes those bytes to a
 * temporary directory and hands back the path to load. The tests cover exact samples, chunk order
 * and padding, conversion to another rate or channel count, the extensible format header, and
 * input that must be refused.
 */
#include "audio/wav_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/pcm_conversion.h"
#include "support/process.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

// Low byte first, as RIFF requires: 0x1234 becomes 34 12. Bits above the low 16 are dropped, so
// callers may pass a wider value.
void appendU16(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Low half first, so 16000 (0x3E80) becomes 80 3E 00 00.
void appendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    appendU16(bytes, value & 0xFFFF);
    appendU16(bytes, value >> 16);
}

// The declared size is written as given and not checked against the body, which lets a test make a
// chunk lie about its length. No pad byte is added here; that is left to the caller.
void appendChunk(std::vector<uint8_t>& bytes, const std::string& id, const std::vector<uint8_t>& body,
                 uint32_t declared_size) {
    bytes.insert(bytes.end(), id.begin(), id.end());
    appendU32(bytes, declared_size);
    bytes.insert(bytes.end(), body.begin(), body.end());
}

// Gives the 16-byte body of a plain fmt chunk. The two derived fields are bytes per second and
// bytes per frame: 16 kHz mono at 16 bits gives 32000 and 2.
std::vector<uint8_t> formatBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::vector<uint8_t> body;
    appendU16(body, tag);
    appendU16(body, channels);
    appendU32(body, rate);
    appendU32(body, rate * channels * bits / 8);
    appendU16(body, channels * bits / 8);
    appendU16(body, bits);
    return body;
}

std::vector<uint8_t> sampleBytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t sample : samples) {
        // Going through uint16_t keeps the two's complement pattern: -2 is 0xFFFE and is stored as
        // FE FF.
        appendU16(bytes, static_cast<uint16_t>(sample));
    }
    return bytes;
}

// A WAV file to build: 16-bit PCM mono at 16 kHz holding `data` unless told otherwise.
struct WavLayout {
    explicit WavLayout(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
    // The setters return the object itself so that a case can be described in one chained
    // expression. This one changes only the header fields; the data bytes stay as they were given.
    WavLayout& format(uint16_t format_tag, uint16_t bits_per_sample) {
        tag = format_tag;
        bits = bits_per_sample;
        return *this;
    }
    WavLayout& shape(uint32_t sample_rate, uint16_t channel_count) {
        rate = sample_rate;
        channels = channel_count;
        return *this;
    }
    WavLayout& chunkBeforeData(const std::string& id, std::vector<uint8_t> body) {
        chunks_before_data.emplace_back(id, std::move(body));
        return *this;
    }
    // Changes only the size field of the data chunk, not the bytes that follow it.
    WavLayout& declareDataSize(uint32_t size) {
        declared_data_size = size;
        return *this;
    }

    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks_before_data;
    std::vector<uint8_t> data;
    // Signed and wider than the 32-bit field, so -1 cannot clash with a size that a test may want
    // to declare.
    int64_t declared_data_size = -1;  // -1: the real size
};

std::vector<uint8_t> buildWav(const WavLayout& layout) {
    // Everything after the RIFF size field is collected first, because that field holds its
    // length: 36 plus the data bytes when there are no extra chunks.
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    const std::vector<uint8_t> format = formatBody(layout.tag, layout.channels, layout.rate, layout.bits);
    appendChunk(body, "fmt ", format, static_cast<uint32_t>(format.size()));
    for (const auto& [id, chunk] : layout.chunks_before_data) {
        appendChunk(body, id, chunk, static_cast<uint32_t>(chunk.size()));
        // RIFF chunks start on even offsets. The pad byte is not counted in the chunk's own size,
        // so a 3-byte body is declared as 3 but takes up 4.
        if (chunk.size() % 2 != 0) {
            body.push_back(0);
        }
    }
    const uint32_t data_size = layout.declared_data_size < 0 ? static_cast<uint32_t>(layout.data.size())
                                                             : static_cast<uint32_t>(layout.declared_data_size);
    // The data chunk gets no pad byte even when its length is odd, so one data byte makes a
    // 45-byte file.
    appendChunk(body, "data", layout.data, data_size);
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    appendU32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

class WavFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = dir_.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can open the path. Writing to a name again replaces the earlier
        // content, which the table-driven tests depend on.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    test::TempDir dir_{"parlen_wav"};
};

TEST_F(WavFileTest, ACanonicalFileGivesItsSamplesUnchanged) {
    // Both ends of the 16-bit range are included, so clipping or a lost sign would show.
    const std::vector<int16_t> samples = {1, -2, 300, -32768, 32767, 0, 7};
    const std::vector<uint8_t> bytes = buildWav(WavLayout(sampleBytes(samples)));
    ASSERT_EQ(bytes.size(), 44 + samples.size() * 2);  // the 44-byte header
    std::vector<int16_t> loaded;
    ASSERT_TRUE(loadWavFile(write("canonical.wav", bytes), 16000, 1, loaded));
    EXPECT_EQ(loaded, samples);
}

TEST_F(WavFileTest, ReadsTheDataChunkWhereverItIs) {
    const std::vector<int16_t> samples = {100, 200, 300, 400};
    struct Case {
        const char* name;
        WavLayout layout;
        std::vector<int16_t> expected;
    };
    // 17 bytes, an odd length, so this chunk also needs the pad byte before the data chunk can be
    // found.
    const std::vector<uint8_t> list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 5, 0, 0, 0, 's', 'o', 'x', '!', 0};
    // The last two rows fix the handling of half samples: 5 data bytes give two samples, and a
    // single byte gives none, yet loading still succeeds.
    const std::vector<Case> cases = {
        {"LIST chunk before the data", WavLayout(sampleBytes(samples)).chunkBeforeData("LIST", list), samples},
        {"odd-sized chunk is padded", WavLayout(sampleBytes(samples)).chunkBeforeData("junk", {1, 2, 3}), samples},
        {"data longer than the file", WavLayout(sampleBytes(samples)).declareDataSize(1000), samples},
        {"a trailing odd byte is ignored", WavLayout({1, 0, 2, 0, 9}), {1, 2}},
        {"45-byte file", WavLayout({9}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty to prove that the loader replaces the old content; in the 45-byte case
        // the 42 must vanish though no sample is read.
        std::vector<int16_t> loaded = {42};
        ASSERT_TRUE(loadWavFile(write("case.wav", buildWav(c.layout)), 16000, 1, loaded));
        EXPECT_EQ(loaded, c.expected);
    }
}

TEST_F(WavFileTest, ItemsAfterTheDataChunkAreNotPlayed) {
    std::vector<uint8_t> bytes = buildWav(WavLayout(sampleBytes({5, 6})));
    // Twelve more bytes, which would come out as six extra samples if the reader ran on to the end
    // of the file instead of stopping at the declared data size.
    appendChunk(bytes, "LIST", {'I', 'N', 'F', 'O'}, 4);
    std::vector<int16_t> loaded;
    ASSERT_TRUE(loadWavFile(write("trailer.wav", bytes), 16000, 1, loaded));
    EXPECT_EQ(loaded, (std::vector<int16_t>{5, 6}));
}

TEST_F(WavFileTest, AnotherRateOrChannelCountIsConvertedLikeDecodedAudio) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint16_t channels;
        std::vector<int16_t> samples;
        uint32_t target_rate;
        uint8_t target_channels;
        std::vector<int16_t> expected;
    };
    // Where the rate changes, the expected samples are convertPcm's (empty here); its own tests
    // hold it to its figures.
    const std::vector<int16_t> speech_like = test::tone(440, 0.2, 8000);
    const std::vector<int16_t> speech_like_24k = test::tone(440, 0.2, 24000);
    // The stereo samples are interleaved pairs that get averaged: 3 and -4 give -0.5, which
    // becomes 0, and 10 and 20 give 15.
    const std::vector<Case> cases = {
        {"8 kHz mono to 16 kHz", 8000, 1, speech_like, 16000, 1, {}},
        {"16 kHz stereo to mono", 16000, 2, {3, -4, 10, 20}, 16000, 1, {0, 15}},
        {"24 kHz mono to 16 kHz stereo", 24000, 1, speech_like_24k, 16000, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> loaded;
        const WavLayout layout = WavLayout(sampleBytes(c.samples)).shape(c.rate, c.channels);
        ASSERT_TRUE(loadWavFile(write("other.wav", buildWav(layout)), c.target_rate, c.target_channels, loaded));
        const std::vector<int16_t> expected =
            !c.expected.empty() ? c.expected
                                : convertPcm(c.samples.data(), c.samples.size() / c.channels, c.rate, c.channels,
                                             c.target_rate, c.target_channels);
        // Checks the reference itself, so that an empty or short result from convertPcm cannot
        // match an equally wrong load. The division by the source rate comes after the
        // multiplication: 4800 mono samples at 24 kHz would give 4800 * 16000 / 24000 * 2 = 6400
        // at 16 kHz stereo.
        ASSERT_EQ(expected.size(), c.samples.size() / c.channels * c.target_rate / c.rate * c.target_channels);
        EXPECT_EQ(loaded, expected);
    }
}

TEST_F(WavFileTest, ExtensibleFormatHolding16BitPcmIsAccepted) {
    // Built by hand because buildWav writes only the 16-byte format body. Here the tag says
    // extensible and the real format stands in the sub-format GUID. The extension size of 22
    // covers what follows it: 2 bytes of valid bits, 4 of channel mask and 16 of GUID, for a body
    // of 40 bytes.
    std::vector<uint8_t> format = formatBody(0xFFFE, 1, 16000, 16);
    appendU16(format, 22);       // extension size
    appendU16(format, 16);       // valid bits
    appendU32(format, 0x4);      // channel mask
    appendU16(format, 1);        // sub-format: PCM, then the rest of the GUID
    format.insert(format.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    appendChunk(body, "fmt ", format, static_cast<uint32_t>(format.size()));
    appendChunk(body, "data", sampleBytes({7, 8}), 4);
    std::vector<uint8_t> bytes = {'R', 'I', 'F', 'F'};
    appendU32(bytes, static_cast<uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());

    std::vector<int16_t> loaded;
    ASSERT_TRUE(loadWavFile(write("extensible.wav", bytes), 16000, 1, loaded));
    EXPECT_EQ(loaded, (std::vector<int16_t>{7, 8}));
}

TEST_F(WavFileTest, RefusesWhatIsNot16BitPcmOrEndsInsideItsHeader) {
    const std::vector<uint8_t> canonical = buildWav(WavLayout(sampleBytes({1, 2, 3})));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The cut points follow the canonical layout: the fmt body fills bytes 20 to 35, so 30 bytes
    // end inside it and 36 end just before the data chunk. The 24-bit row has 6 data bytes, which
    // would also divide evenly into 16-bit samples, so only the header tells them apart.
    const std::vector<Case> cases = {
        {"24-bit PCM", buildWav(WavLayout({1, 2, 3, 4, 5, 6}).format(1, 24))},
        {"8-bit PCM", buildWav(WavLayout({1, 2}).format(1, 8))},
        {"32-bit float", buildWav(WavLayout({0, 0, 0, 0}).format(3, 32))},
        {"zero channels", buildWav(WavLayout({1, 2}).shape(16000, 0))},
        {"zero rate", buildWav(WavLayout({1, 2}).shape(0, 1))},
        {"a rate of 1 Hz", buildWav(WavLayout({1, 2}).shape(1, 1))},
        {"a rate of 4 GHz", buildWav(WavLayout({1, 2}).shape(4000000000U, 1))},
        {"empty file", {}},
        {"shorter than its header", std::vector<uint8_t>(canonical.begin(), canonical.begin() + 30)},
        {"header without the data chunk", std::vector<uint8_t>(canonical.begin(), canonical.begin() + 36)},
        {"not RIFF", std::vector<uint8_t>(64, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> loaded;
        // EXPECT rather than ASSERT, so one accepted file does not hide the results of the
        // remaining rows.
        EXPECT_FALSE(loadWavFile(write("bad.wav", c.bytes), 16000, 1, loaded));
    }
    std::vector<int16_t> loaded;
    // Nothing was written under this name, so a file that cannot be opened must also give false.
    EXPECT_FALSE(loadWavFile((dir_.path() / "missing.wav").string(), 16000, 1, loaded));
}

}  // namespace
}  // namespace parlen::audio
