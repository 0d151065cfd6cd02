/*
 * Checks AudioProcessorModule, which encodes 16-bit samples to Opus and decodes Opus or MP3,
 * together with decodeMp3 and convertPcm beneath it. The fixture makes its sound once per suite
 * with espeak-ng, sox and lame, so these programs must be installed, and the tests share the
 * result read-only. Each test builds processors of its own and, apart from the one about using
 * them too early, initializes them before encoding or decoding. MP3 results are compared with what
 * lame was given or with a direct decodeMp3 call, and many tests also match the exact text printed
 * to standard output or standard error.
 */
#include "audio/processor_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/pcm_conversion.h"
#include "support/process.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Spoken at 16 kHz it has to last over a second, because the round-trip test demands more than 50
// packets of 20 ms.
constexpr const char* SENTENCE = "The robot turns towards you and listens to what you say.";

// MP3 files made once for the whole suite from one spoken sentence: lame in VBR mode writes a
// LAME tag, so a decoder that trims encoder delay and padding returns exactly the source frames.
struct Mp3Material {
    std::string name;
    uint32_t rate;
    uint32_t channels;
    // Its size is frames times channels, so 1000 stereo frames are 2000 entries.
    std::vector<int16_t> source;  // interleaved samples that went into lame
    std::vector<uint8_t> mp3;
};

// Holds the generated sound in static members, so the external programs run once and not before
// each test. A failed ASSERT in the setup returns from it at once and leaves the later recipes out
// of materials_; a test asking for one of those then gets the exception from material().
class ProcessorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>("parlen_processor");
        const std::filesystem::path dir = dir_->path();
        const std::string voice = (dir / "voice.wav").string();
        ASSERT_TRUE(sim::runProgram({"espeak-ng", "-w", voice, SENTENCE}));
        speech16k_ = test::makeSpeech(dir, "speech16k", SENTENCE, 16000, 1).samples;

        // Stereo material carries the speech on the left and a steady tone on the right, so
        // that the channels differ.
        struct Recipe {
            std::string name;
            uint32_t rate;
            uint32_t channels;
        };
        for (const Recipe& recipe : {Recipe{"mono24k", 24000, 1}, Recipe{"stereo16k", 16000, 2},
                                     Recipe{"stereo44k", 44100, 2}}) {
            const std::string base = (dir / recipe.name).string();
            const std::string rate = std::to_string(recipe.rate);
            // Resamples the one spoken file to the recipe's rate as 16-bit mono. Stereo recipes
            // use the result as their left channel, the mono recipe uses it as it is.
            ASSERT_TRUE(sim::runProgram({"sox", voice, "-r", rate, "-c", "1", "-b", "16", base + "_left.wav"}));
            std::string wav = base + "_left.wav";
            if (recipe.channels == 2) {
                // The speech file is given as input only to set the length: synth replaces its
                // sound with a 300 Hz sine lasting as long, so both channels have equally many
                // frames.
                ASSERT_TRUE(sim::runProgram({"sox", base + "_left.wav", base + "_right.wav", "synth", "sine", "300",
                                             "vol", "0.3"}));
                wav = base + ".wav";
                // With -M sox puts the two mono files side by side as channels; without it they
                // would be joined one after the other.
                ASSERT_TRUE(sim::runProgram({"sox", "-M", base + "_left.wav", base + "_right.wav", wav}));
            }
            // Taken from the same file that lame reads next, so source holds exactly the encoder's
            // input, without a header.
            ASSERT_TRUE(sim::runProgram({"sox", wav, "-t", "raw", base + ".raw"}));
            ASSERT_TRUE(sim::runProgram({"lame", "--quiet", "-V", "5", wav, base + ".mp3"}));
            materials_.push_back({recipe.name, recipe.rate, recipe.channels, test::readRawSamples(base + ".raw"),
                                  test::readFileBytes(base + ".mp3")});
        }
    }

    static void TearDownTestSuite() {
        // Static members would otherwise last until the program exits.
        materials_.clear();
        dir_.reset();
    }

    // Returns a reference into materials_, which stays valid through a test because the vector
    // changes only in the suite's setup and teardown. An unknown name throws, so a mistyped one
    // fails the test instead of giving empty data.
    static const Mp3Material& material(const std::string& name) {
        for (const Mp3Material& m : materials_) {
            if (m.name == name) {
                return m;
            }
        }
        throw std::runtime_error("no material " + name);
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::vector<int16_t> speech16k_;
    static inline std::vector<Mp3Material> materials_;
};

TEST_F(ProcessorTest, NothingWorksBeforeInitialize) {
    AudioProcessorModule processor(16000, 1, 24000, 10);
    std::vector<uint8_t> encoded;
    std::vector<int16_t> pcm;
    CaptureStderr();
    // 960 samples are 60 ms at 16 kHz, a length Opus accepts, and the MP3 below is a good one, so
    // the missing initialize() is the only reason left for refusal.
    EXPECT_FALSE(processor.encode(std::vector<int16_t>(960), encoded));
    EXPECT_FALSE(processor.decode(material("mono24k").mp3, pcm, "mp3"));
    EXPECT_EQ(GetCapturedStderr(), "AudioProcessor not initialized\nAudioProcessor not initialized\n");
}

TEST_F(ProcessorTest, InitializeFailsForARateOpusDoesNotTake) {
    // Opus takes 8, 12, 16, 24 and 48 kHz, so 44100 is refused. The constructor accepts it, and
    // the error appears only in initialize().
    AudioProcessorModule processor(44100, 1, 24000, 10);
    CaptureStderr();
    EXPECT_FALSE(processor.initialize());
    EXPECT_EQ(GetCapturedStderr(), "Failed to create Opus encoder: invalid argument\n");

    AudioProcessorModule good(16000, 1, 24000, 10);
    EXPECT_TRUE(good.initialize());
    // Initializing a second time must succeed as well.
    EXPECT_TRUE(good.initialize());
}

TEST_F(ProcessorTest, EncodesOnlyTheFrameDurationsOpusAccepts) {
    AudioProcessorModule processor(16000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    struct Case {
        size_t samples;
        bool accepted;
    };
    // At 16 kHz, 960, 320 and 40 samples are 60, 20 and 2.5 ms, which are Opus frame lengths. 1000
    // and 1100 samples are 62.5 and 68.75 ms, which are not.
    for (const Case& c : {Case{960, true}, Case{320, true}, Case{40, true}, Case{1000, false}, Case{0, false},
                          Case{1100, false}}) {
        SCOPED_TRACE(c.samples);
        std::vector<uint8_t> encoded(7, 7);
        std::vector<int16_t> pcm(speech16k_.begin(), speech16k_.begin() + static_cast<std::ptrdiff_t>(c.samples));
        CaptureStderr();
        EXPECT_EQ(processor.encode(pcm, encoded), c.accepted);
        const std::string errors = GetCapturedStderr();
        if (c.accepted) {
            EXPECT_GT(encoded.size(), 0U);
            EXPECT_LE(encoded.size(), 4000U);
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(errors, "Opus encode error: invalid argument\n");
        }
    }
}

// Speech through the encoder and decoder in 20 ms packets stays recognisably the same sound.
TEST_F(ProcessorTest, OpusRoundTripKeepsSpeech) {
    // One processor handles the whole sentence, since an Opus encoder and decoder carry state from
    // packet to packet; a fresh pair for each frame would lose it.
    AudioProcessorModule processor(16000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    constexpr size_t FRAME = 320;
    std::vector<int16_t> decoded;
    size_t packets = 0;
    // Takes whole frames only. With 1000 samples the offsets would be 0, 320 and 640, and the last
    // 40 samples would be left out.
    for (size_t offset = 0; offset + FRAME <= speech16k_.size(); offset += FRAME) {
        const std::vector<int16_t> frame(speech16k_.begin() + static_cast<std::ptrdiff_t>(offset),
                                         speech16k_.begin() + static_cast<std::ptrdiff_t>(offset + FRAME));
        std::vector<uint8_t> packet;
        ASSERT_TRUE(processor.encode(frame, packet));
        std::vector<int16_t> pcm;
        ASSERT_TRUE(processor.decode(packet, pcm, "opus"));
        ASSERT_EQ(pcm.size(), FRAME);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        ++packets;
    }
    ASSERT_GT(packets, 50U);

    // The codec delays the sound, so the decoded samples are shifted before comparing; unshifted,
    // even a perfect copy would count as noise. 800 samples are 50 ms.
    const size_t lag = test::bestLag(speech16k_, decoded, 800);
    const double correlation = test::correlationAt(speech16k_, decoded, lag);
    double signal = 0.0;
    double noise = 0.0;
    // Bounding by decoded is enough: it holds only whole frames of the speech, so it is never
    // longer and i stays inside speech16k_ too.
    for (size_t i = 0; i + lag < decoded.size(); ++i) {
        const double difference = static_cast<double>(decoded[i + lag]) - speech16k_[i];
        signal += static_cast<double>(speech16k_[i]) * speech16k_[i];
        noise += difference * difference;
    }
    const double snr_db = 10.0 * std::log10(signal / noise);
    std::printf("Opus round trip at 24 kbit/s: delay %zu samples, correlation %.3f, SNR %.1f dB\n", lag, correlation,
                snr_db);
    EXPECT_GT(correlation, 0.9);
    // 6 dB means the speech has about four times the power of the error.
    EXPECT_GT(snr_db, 6.0);
}

// The encoder takes a 60 ms frame, but decoding the packet needs room for 960 samples and fails.
// Whoever changes the sender's packet length must keep this limit in mind.
TEST_F(ProcessorTest, OpusPacketsLongerThan20MsDoNotFitTheDecoder) {
    AudioProcessorModule processor(16000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    std::vector<uint8_t> packet;
    ASSERT_TRUE(processor.encode(std::vector<int16_t>(speech16k_.begin(), speech16k_.begin() + 960), packet));
    std::vector<int16_t> pcm;
    CaptureStderr();
    EXPECT_FALSE(processor.decode(packet, pcm, "opus"));
    EXPECT_EQ(GetCapturedStderr(), "Opus decode error: buffer too small\n");
}

TEST_F(ProcessorTest, RefusesFormatsOtherThanExactlyOpusAndMp3) {
    AudioProcessorModule processor(16000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    // The data is a valid MP3 each time, so only the name can cause the refusal. Names are
    // compared with case, and the empty name is refused like the others.
    for (const std::string format : {"MP3", "pcm", "Opus", ""}) {
        std::vector<int16_t> pcm;
        CaptureStderr();
        EXPECT_FALSE(processor.decode(material("mono24k").mp3, pcm, format));
        EXPECT_EQ(GetCapturedStderr(), "Unsupported audio format: " + format + "\n");
    }
}

// The decoder returns every source frame at the MP3's own format, resembling the source.
TEST_F(ProcessorTest, Mp3DecodesToTheSourceFramesAtItsOwnFormat) {
    for (const Mp3Material& m : materials_) {
        SCOPED_TRACE(m.name);
        Mp3Audio audio;
        ASSERT_TRUE(decodeMp3(m.mp3, audio));
        EXPECT_EQ(audio.sample_rate, m.rate);
        EXPECT_EQ(audio.channels, m.channels);
        // Equal sizes hold only if encoder delay and padding are trimmed. The correlation below
        // uses lag 0, so the sound must also start at the right sample.
        ASSERT_EQ(audio.samples.size(), m.source.size());
        // Channels are compared one by one: swapped ones would set speech against the tone and
        // fail.
        for (size_t c = 0; c < m.channels; ++c) {
            EXPECT_GT(test::correlationAt(test::channel(m.source, m.channels, c),
                                          test::channel(audio.samples, m.channels, c), 0),
                      0.9)
                << "channel " << c;
        }
    }
}

// MP3 audio in another format is brought to the service's by convertPcm (its own tests hold it to
// its figures) and announced by the "MP3 resampling" line.
TEST_F(ProcessorTest, Mp3IsConvertedToTheServiceFormat) {
    struct Case {
        std::string material;
        uint8_t channels;
    };
    // The cases change the rate alone, the channel count alone, or both, in either channel
    // direction.
    for (const Case& c : {Case{"mono24k", 1}, Case{"stereo16k", 1}, Case{"stereo44k", 1}, Case{"mono24k", 2},
                          Case{"stereo44k", 2}}) {
        const Mp3Material& m = material(c.material);
        SCOPED_TRACE(m.name + " to " + std::to_string(c.channels) + " channels");
        Mp3Audio native;
        ASSERT_TRUE(decodeMp3(m.mp3, native));
        const uint64_t frames = native.samples.size() / m.channels;
        // The division rounds down: 1000 frames at 24000 Hz give 666. The 64-bit factor matters
        // because 16000 times more than 268435 frames no longer fits in 32 bits.
        const uint64_t expected_frames = 16000ULL * frames / m.rate;
        const std::vector<int16_t> expected =
            convertPcm(native.samples.data(), frames, m.rate, m.channels, 16000, c.channels);

        AudioProcessorModule processor(16000, c.channels, 24000, 10);
        ASSERT_TRUE(processor.initialize());
        std::vector<int16_t> pcm;
        CaptureStdout();
        ASSERT_TRUE(processor.decode(m.mp3, pcm, "mp3"));
        EXPECT_EQ(GetCapturedStdout(), "MP3 resampling: " + std::to_string(m.rate) + "Hz/" +
                                           std::to_string(m.channels) + "ch -> 16000Hz/" +
                                           std::to_string(c.channels) + "ch\n");
        EXPECT_EQ(pcm.size(), expected_frames * c.channels);
        EXPECT_TRUE(pcm == expected);
    }
}

TEST_F(ProcessorTest, Mp3AtTheServiceFormatIsCopiedUnchanged) {
    const Mp3Material& m = material("mono24k");
    // Rate and channel count equal the material's, so no conversion may happen: nothing is
    // announced, and the samples match decodeMp3 exactly.
    AudioProcessorModule processor(24000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    Mp3Audio native;
    ASSERT_TRUE(decodeMp3(m.mp3, native));
    std::vector<int16_t> pcm;
    CaptureStdout();
    ASSERT_TRUE(processor.decode(m.mp3, pcm, "mp3"));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(pcm == native.samples);
}

// A buffer cut short after some frames gives the frames before the cut: a prefix of the whole.
TEST_F(ProcessorTest, Mp3CutMidStreamDecodesTheFramesBeforeTheCut) {
    const Mp3Material& m = material("stereo44k");
    Mp3Audio whole;
    ASSERT_TRUE(decodeMp3(m.mp3, whole));
    const std::vector<uint8_t> half(m.mp3.begin(), m.mp3.begin() + static_cast<std::ptrdiff_t>(m.mp3.size() / 2));
    Mp3Audio part;
    ASSERT_TRUE(decodeMp3(half, part));
    // In VBR, half the bytes need not hold half the frames, so the lower bound is a loose quarter.
    ASSERT_GT(part.samples.size(), whole.samples.size() / 4);
    ASSERT_LT(part.samples.size(), whole.samples.size());
    EXPECT_TRUE(std::equal(part.samples.begin(), part.samples.end(), whole.samples.begin()));
}

// Streamed answer frames may carry a tag or begin inside a frame; decoding begins at the first
// real frame. The tag here holds MP3-like bytes (as a picture in a tag might).
TEST_F(ProcessorTest, Mp3DecodingBeginsAtTheFirstRealFrame) {
    const Mp3Material& m = material("mono24k");
    Mp3Audio plain;
    ASSERT_TRUE(decodeMp3(m.mp3, plain));

    // The last header byte announces a tag body of 20 bytes, which the five groups of four fill.
    // Change one and the other must follow, or the tag's end no longer meets the start of the MP3.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    for (int i = 0; i < 5; ++i) {
        tagged.insert(tagged.end(), {0xFF, 0xF3, 0x44, 0xC4});
    }
    tagged.insert(tagged.end(), m.mp3.begin(), m.mp3.end());
    Mp3Audio from_tagged;
    ASSERT_TRUE(decodeMp3(tagged, from_tagged));
    EXPECT_TRUE(from_tagged.samples == plain.samples);

    // Dropping 1001 bytes loses the beginning of the stream, so the result must be shorter than
    // the whole, yet still keep more than half of it.
    const std::vector<uint8_t> mid_frame(m.mp3.begin() + 1001, m.mp3.end());
    Mp3Audio from_mid_frame;
    ASSERT_TRUE(decodeMp3(mid_frame, from_mid_frame));
    EXPECT_EQ(from_mid_frame.sample_rate, 24000U);
    EXPECT_GT(from_mid_frame.samples.size(), plain.samples.size() / 2);
    EXPECT_LT(from_mid_frame.samples.size(), plain.samples.size());
}

TEST_F(ProcessorTest, DataWithoutADecodableFrameIsRefused) {
    // The fixed seed gives the same noise on each run, so this case cannot pass one time and fail
    // the next.
    std::mt19937 random(6);
    std::vector<uint8_t> noise(20000);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    const std::string text = "This is not an MP3 stream, only words.";
    // Used twice below: whole, and from byte 44, the length of a plain PCM WAV header, to leave
    // bare samples.
    const std::vector<uint8_t> wav = test::readFileBytes(dir_->path() / "speech16k.wav");
    const std::vector<uint8_t>& mp3 = material("mono24k").mp3;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"first 100 bytes of an MP3", std::vector<uint8_t>(mp3.begin(), mp3.begin() + 100)},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"a WAV file", wav},
        {"16-bit speech samples", std::vector<uint8_t>(wav.begin() + 44, wav.end())},
        {"random bytes", noise},
        {"zeros", std::vector<uint8_t>(4096, 0)},
    };
    // The same processor meets the cases in turn, so a refusal must not change how the next input
    // is handled.
    AudioProcessorModule processor(16000, 1, 24000, 10);
    ASSERT_TRUE(processor.initialize());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> pcm;
        CaptureStderr();
        EXPECT_FALSE(processor.decode(c.data, pcm, "mp3"));
        EXPECT_EQ(GetCapturedStderr(), "Failed to decode MP3 data\n");
    }
}

}  // namespace
}  // namespace parlen::audio
