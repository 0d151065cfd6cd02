// An answer's MP3 decoded as one stream, whatever pieces it arrives in: the cuts are those of the
// local backend (sim/cloud's cutMp3), the reference is the whole file decoded at once.

#include "audio/mp3_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/pcm_conversion.h"
#include "mp3_chunker.h"
#include "support/process.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

using sim::Mp3Chunking;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

struct Material {
    std::string name;
    uint32_t rate;
    uint32_t channels;
    std::vector<uint8_t> mp3;
};

Mp3Chunking chunking(const std::string& words) {
    std::string error;
    const auto parsed = Mp3Chunking::parse(words, error);
    EXPECT_TRUE(parsed.has_value()) << words << ": " << error;
    return parsed.value_or(Mp3Chunking{});
}

// What playing the pieces through one stream gives: every feed's samples (and, with a frame
// budget, those of the resume calls that take the rest of each piece), then finish's.
struct Played {
    std::vector<int16_t> samples;
    std::vector<bool> results;  // of each piece: false when any of its calls failed
    size_t calls = 0;           // of feed and resume
    size_t finished = 0;        // samples that came with finish()
};

Played playPieces(Mp3Stream& stream, const std::vector<std::vector<uint8_t>>& pieces) {
    Played played;
    std::vector<int16_t> pcm;
    for (const auto& piece : pieces) {
        bool result = stream.feed(piece, pcm);
        ++played.calls;
        played.samples.insert(played.samples.end(), pcm.begin(), pcm.end());
        while (stream.hasMore()) {
            result = stream.resume(pcm) && result;
            ++played.calls;
            played.samples.insert(played.samples.end(), pcm.begin(), pcm.end());
        }
        played.results.push_back(result);
    }
    const std::vector<int16_t> rest = stream.finish();
    played.samples.insert(played.samples.end(), rest.begin(), rest.end());
    played.finished = rest.size();
    return played;
}

// The whole data decoded at once, brought to the output format by the codec's rule.
std::vector<int16_t> reference(const std::vector<uint8_t>& mp3, uint32_t rate, uint32_t channels) {
    Mp3Audio whole;
    EXPECT_TRUE(decodeMp3(mp3, whole));
    if (whole.sample_rate == rate && whole.channels == channels) {
        return whole.samples;
    }
    return convertPcm(whole.samples.data(), whole.samples.size() / whole.channels, whole.sample_rate, whole.channels,
                      rate, channels);
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> all;
    for (const auto& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// VBR files with a LAME tag (an Info frame first) and a bit reservoir, so that frames differ in
// length and lean on the ones before, and one without the tag. Each channel sweeps its own way.
class Mp3StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>("parlen_mp3_stream");
        for (const uint32_t rate : {16000U, 22050U, 24000U, 44100U, 48000U}) {
            for (const uint32_t channels : {1U, 2U}) {
                const std::string name = std::to_string(rate) + (channels == 1 ? "_mono" : "_stereo");
                const std::string base = (dir_->path() / name).string();
                std::vector<std::string> sox = {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                                "-b", "16", base + ".wav", "synth", "1.3", "sine", "150-3000"};
                if (channels == 2) {
                    sox.insert(sox.end(), {"sine", "2500-200"});
                }
                sox.insert(sox.end(), {"vol", "0.4"});
                ASSERT_TRUE(sim::runProgram(sox));
                ASSERT_TRUE(sim::runProgram({"lame", "--quiet", "-V", "5", "--resample", std::to_string(rate / 1000.0),
                                             base + ".wav", base + ".mp3"}));
                materials_.push_back({name, rate, channels, test::readFileBytes(base + ".mp3")});
            }
        }
        // Without the LAME tag nothing is trimmed, so the decoder's start-up shows; the answers the
        // local backend speaks are made so.
        const std::string base = (dir_->path() / "22050_mono_untagged").string();
        ASSERT_TRUE(sim::runProgram({"lame", "--quiet", "-t", "-b", "32", (dir_->path() / "22050_mono.wav").string(),
                                     base + ".mp3"}));
        materials_.push_back({"22050_mono_untagged", 22050, 1, test::readFileBytes(base + ".mp3")});
    }

    static void TearDownTestSuite() {
        materials_.clear();
        dir_.reset();
    }

    static const Material& material(const std::string& name) {
        for (const Material& m : materials_) {
            if (m.name == name) {
                return m;
            }
        }
        throw std::runtime_error("no material " + name);
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::vector<Material> materials_;
};

TEST_F(Mp3StreamTest, EveryCutPlaysTheSamplesOfTheWholeFile) {
    const std::vector<std::string> cuts = {"packed 1000000", "frame",     "bytes 1",         "bytes 7",
                                           "bytes 100",      "bytes 417", "bytes 4096",      "packed 4096",
                                           "random 900 7",   "frame first tag", "bytes 100 first info"};
    // With a budget of two frames a call, the one large piece is spread over many calls, and the
    // small cut pieces end inside the budget; the samples stay the same.
    const auto budgeted = [](const std::string& cut) { return cut == "packed 1000000" || cut == "bytes 417"; };
    struct Output {
        uint32_t rate;  // 0: the MP3's own
        uint32_t channels;
    };
    for (const Material& m : materials_) {
        Mp3Audio whole;
        ASSERT_TRUE(decodeMp3(m.mp3, whole)) << m.name;
        ASSERT_EQ(whole.sample_rate, m.rate) << m.name;
        ASSERT_EQ(whole.channels, m.channels) << m.name;
        ASSERT_GT(whole.samples.size(), m.rate * m.channels) << m.name;
        for (const Output output : {Output{0, 0}, Output{16000, 1}, Output{48000, 2}}) {
            const uint32_t rate = output.rate == 0 ? m.rate : output.rate;
            const uint32_t channels = output.rate == 0 ? m.channels : output.channels;
            const bool converted = rate != m.rate || channels != m.channels;
            for (const std::string& cut : cuts) {
                SCOPED_TRACE(m.name + " cut \"" + cut + "\" played at " + std::to_string(rate) + " Hz, " +
                             std::to_string(channels) + " channel(s)");
                const auto pieces = sim::cutMp3(m.mp3, chunking(cut));
                const std::vector<int16_t> expected = reference(joined(pieces), rate, channels);
                Mp3Stream stream(rate, static_cast<uint8_t>(channels));
                stream.setFrameBudget(budgeted(cut) ? 2 : 0);
                CaptureStdout();
                CaptureStderr();
                const Played played = playPieces(stream, pieces);
                if (budgeted(cut) && pieces.size() == 1) {
                    EXPECT_GT(played.calls, 10u) << "the one large piece was not spread over calls";
                }
                const std::string out = GetCapturedStdout();
                const std::string errors = GetCapturedStderr();
                EXPECT_TRUE(errors.empty()) << errors.substr(0, 200);
                ASSERT_EQ(std::count(played.results.begin(), played.results.end(), false), 0);
                // Once per answer, not per piece.
                EXPECT_EQ(out, converted ? mp3ResamplingLine(m.rate, m.channels, rate, channels) : "");
                ASSERT_EQ(played.samples.size(), expected.size());
                EXPECT_TRUE(played.samples == expected) << "same length, other samples";
                if (cut == "frame") {
                    // Whole frames leave the decoder nothing to hold back; the resampler holds
                    // back its look-ahead, 5 ms.
                    EXPECT_LE(played.finished, (converted ? rate * channels / 100 : 0)) << "held back to the end";
                }
            }
        }
    }
}

// Pieces that hold no sound yet: a tag, the Info frame, the first part of a frame. None is an
// error, and the sound comes with the piece that completes a frame.
TEST_F(Mp3StreamTest, APieceWithoutSoundYetIsNoError) {
    const Material& m = material("24000_mono");
    const auto frames = sim::cutMp3(m.mp3, chunking("frame first tag"));
    ASSERT_GT(frames.size(), 6U);
    const size_t third_frame = frames[3].size();
    std::vector<uint8_t> first_half(frames[3].begin(), frames[3].begin() + static_cast<std::ptrdiff_t>(third_frame / 2));
    std::vector<uint8_t> second_half(frames[3].begin() + static_cast<std::ptrdiff_t>(third_frame / 2), frames[3].end());

    Mp3Stream stream(24000, 1);
    std::vector<int16_t> pcm(5, 5);
    CaptureStderr();
    EXPECT_TRUE(stream.feed(frames[0], pcm)) << "the tag";
    EXPECT_TRUE(pcm.empty());
    EXPECT_TRUE(stream.feed(frames[1], pcm)) << "the Info frame";
    EXPECT_TRUE(pcm.empty());
    EXPECT_TRUE(stream.feed(frames[2], pcm)) << "the first frame of sound, which the decoder's start-up swallows";
    EXPECT_TRUE(stream.feed(first_half, pcm));
    EXPECT_TRUE(pcm.empty()) << "half a frame";
    EXPECT_TRUE(stream.feed(second_half, pcm));
    EXPECT_FALSE(pcm.empty()) << "the frame completed";
    EXPECT_TRUE(stream.feed({}, pcm));
    EXPECT_TRUE(pcm.empty());
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A message of garbage between the frames of an answer is reported and costs nothing else: the
// frames around it decode as if it had not been sent.
TEST_F(Mp3StreamTest, GarbageIsReportedAndTheFramesAroundItStillPlay) {
    const Material& m = material("24000_mono");
    const std::vector<int16_t> expected = reference(m.mp3, 16000, 1);

    std::mt19937 random(11);
    std::vector<uint8_t> noise(3000);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    const std::string text = "{\"type\":\"tts\",\"state\":\"not audio\"}";
    const std::vector<int16_t> tone = test::tone(440, 0.1, 16000);
    std::vector<uint8_t> pcm_bytes(reinterpret_cast<const uint8_t*>(tone.data()),
                                   reinterpret_cast<const uint8_t*>(tone.data() + tone.size()));
    struct Garbage {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Garbage> garbage = {
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"random bytes", noise},
        {"16-bit samples", pcm_bytes},
        {"zeros", std::vector<uint8_t>(500, 0)},
    };
    // A budget of one frame a call takes every piece over several calls: the failure is still
    // reported once.
    for (const auto& [cut, budget] : {std::pair<std::string, size_t>{"frame", 0}, {"packed 2000", 0},
                                      {"packed 2000", 1}}) {
        const auto pieces = sim::cutMp3(m.mp3, chunking(cut));
        for (const Garbage& g : garbage) {
            for (const size_t at : {size_t{0}, size_t{2}, pieces.size() / 2, pieces.size()}) {
                SCOPED_TRACE(std::string(g.name) + " before piece " + std::to_string(at) + ", cut " + cut +
                             ", frame budget " + std::to_string(budget));
                auto with_garbage = pieces;
                with_garbage.insert(with_garbage.begin() + static_cast<std::ptrdiff_t>(at), g.bytes);
                Mp3Stream stream(16000, 1);
                stream.setFrameBudget(budget);
                CaptureStdout();
                CaptureStderr();
                const Played played = playPieces(stream, with_garbage);
                GetCapturedStdout();
                EXPECT_EQ(GetCapturedStderr(), "Failed to decode MP3 data\n");
                for (size_t i = 0; i < played.results.size(); ++i) {
                    EXPECT_EQ(played.results[i], i != at) << "piece " << i;
                }
                ASSERT_EQ(played.samples.size(), expected.size());
                EXPECT_TRUE(played.samples == expected) << "same length, other samples";
            }
        }
    }
}

// An answer cut short (the connection dropped) plays up to the last whole frame; finish() then
// readies the stream for the next answer, which plays whole, in the same format as the first or
// in another (libmpg123 announces no new format for a reopened feed of the same format).
TEST_F(Mp3StreamTest, AnAnswerCutShortPlaysItsWholeFramesAndTheNextAnswerStartsAfresh) {
    const std::pair<std::string, std::string> cases[] = {{"44100_stereo", "22050_mono"},
                                                         {"24000_mono", "24000_mono"},
                                                         {"16000_mono", "16000_mono"}};
    for (const auto& [first_name, second_name] : cases) {
        SCOPED_TRACE(first_name + " then " + second_name);
        const Material& first = material(first_name);
        const Material& second = material(second_name);
        const std::vector<uint8_t> cut_short(first.mp3.begin(),
                                             first.mp3.begin() + static_cast<std::ptrdiff_t>(first.mp3.size() * 2 / 3));
        Mp3Stream stream(16000, 1);
        CaptureStdout();
        const Played played_first = playPieces(stream, sim::cutMp3(cut_short, chunking("bytes 333")));
        const Played played_second = playPieces(stream, sim::cutMp3(second.mp3, chunking("random 500 3")));
        const auto resampling = [](const Material& m) {
            return m.rate == 16000 && m.channels == 1 ? std::string() : mp3ResamplingLine(m.rate, m.channels, 16000, 1);
        };
        EXPECT_EQ(GetCapturedStdout(), resampling(first) + resampling(second));

        const std::vector<int16_t> expected_first = reference(cut_short, 16000, 1);
        ASSERT_GT(expected_first.size(), 0U);
        ASSERT_EQ(played_first.samples.size(), expected_first.size());
        EXPECT_TRUE(played_first.samples == expected_first);
        const std::vector<int16_t> expected_second = reference(second.mp3, 16000, 1);
        ASSERT_EQ(played_second.samples.size(), expected_second.size());
        EXPECT_TRUE(played_second.samples == expected_second);
    }
}

}  // namespace
}  // namespace parlen::audio
