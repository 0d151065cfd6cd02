// Answers streamed the way a speech backend on a real network sends them: pieces of MP3 at about
// the pace they play, now a little slower, now with a pause in the middle. The real decoder runs
// under the controller in virtual time, and a speaker plays each queued task for as long as its
// samples last; what was heard is compared with decoding the whole answer at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "audio/mp3_stream.h"
#include "mp3_chunker.h"
#include "sound/child_process.h"
#include "test_dialog_controller_support.h"

namespace parlen::test {
namespace {

using namespace std::chrono_literals;
using common::DialogState;
using Piece = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

const std::string SPEAK_FINISH = ControllerHarness::clientState("speak_finish");
constexpr uint32_t SERVICE_RATE = 16000;
// Ten MPEG-2 Layer III frames of 576 samples at 24 kHz.
constexpr auto PIECE_AUDIO = 240ms;

// What the service's decoder gives for these pieces fed in order, then, with finished, what it
// held back to the end.
std::vector<int16_t> decoded(const std::vector<Piece>& pieces, bool finished) {
    audio::Mp3Stream stream(SERVICE_RATE, 1);
    std::vector<int16_t> all;
    std::vector<int16_t> pcm;
    for (const Piece& piece : pieces) {
        stream.feed(piece, pcm);
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    if (finished) {
        const std::vector<int16_t> rest = stream.finish();
        all.insert(all.end(), rest.begin(), rest.end());
    }
    return all;
}

// One step of the backend's side: a piece of audio, or the end marker, at a time after "start".
struct Step {
    std::chrono::milliseconds at;
    Piece audio;  // empty: the end marker
};

// Delivers the steps at their times while a speaker plays the queue in real time (virtual), until
// the answer has ended or the steps and the queue are done and a minute has passed.
void play(ControllerHarness& h, const std::vector<Step>& steps) {
    constexpr auto NEVER = std::chrono::milliseconds::max();
    auto now = 0ms;
    auto playing_until = NEVER;
    const auto startPlaying = [&] {
        const size_t samples = h.playback->playingSamples();
        playing_until = h.playback->queued() == 0 ? NEVER
                                                  : now + std::chrono::milliseconds((samples * 1000 + SERVICE_RATE - 1) / SERVICE_RATE);
    };
    size_t next = 0;
    while (h.state() == DialogState::PLAYING_TTS && now < 60s) {
        const auto step_at = next < steps.size() ? steps[next].at : NEVER;
        // In steps of at most 10 ms, so that a task the player queues by itself (at the end of an
        // answer, what the decoder held back) starts playing within one.
        const auto until = std::min({step_at, playing_until, now + 10ms});
        h.advance(until - now);
        now = until;
        if (h.state() != DialogState::PLAYING_TTS) {
            return;
        }
        if (playing_until == NEVER && h.playback->queued() > 0) {
            startPlaying();
            continue;
        }
        if (now == playing_until) {
            ASSERT_TRUE(h.finishPlaying());
            startPlaying();
            continue;
        }
        if (now == step_at) {
            if (steps[next].audio.empty()) {
                h.receiveTts("stop");
            } else {
                h.receiveAudio(steps[next].audio);
            }
            ++next;
            if (playing_until == NEVER) {
                startPlaying();
            }
        }
    }
}

class AnswerStreamingTest : public ::testing::Test {
protected:
    // A 3 s tone at 24 kHz, as speech backends send, at a constant 48 kbit/s and without the LAME
    // tag, cut into pieces of ten whole frames (240 ms of audio).
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("parlen_answer_streaming");
        const std::string wav = (dir_->path() / "tone.wav").string();
        const std::string mp3 = (dir_->path() / "tone.mp3").string();
        ASSERT_TRUE(sim::runProgram({"sox", "-n", "-r", "24000", "-c", "1", "-b", "16", wav, "synth", "3", "sine",
                                     "1000", "vol", "0.5"}));
        ASSERT_TRUE(sim::runProgram({"lame", "--quiet", "-t", "-b", "48", wav, mp3}));
        pieces_ = sim::splitMp3(readFileBytes(mp3), 1440);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::vector<uint8_t> readFileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A controller with the service's own MP3 decoder, listening.
    static void startListening(ControllerHarness& h) {
        h.answer_decoder = [] { return std::make_unique<audio::Mp3Stream>(SERVICE_RATE, 1); };
        h.startController();
        h.toListening();
        ASSERT_EQ(h.playback->queued(), 0u);
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::vector<Piece> pieces_;
};

TEST_F(AnswerStreamingTest, EveryPieceOfAPacedAnswerPlaysOnce) {
    ASSERT_GE(pieces_.size(), 12u);
    struct Case {
        std::string name;
        double pace;                  // of real time: 0.8 sends more slowly than the answer plays
        bool link_marks_ends;         // an earlier answer on the link ended with a marker
        int pause_after = -1;         // a pause after this piece
        std::chrono::milliseconds pause{0};
        bool marker_before_last = false;  // the marker comes before the last piece
        size_t heard_pieces = 0;          // 0: all of them
    };
    const size_t half = pieces_.size() / 2;
    const std::vector<Case> cases = {
        {"0.8x real time, no marker", 0.8, false},
        {"1.0x real time, no marker", 1.0, false},
        {"1.2x real time, no marker", 1.2, false},
        {"0.8x real time, marker", 0.8, true},
        {"1.2x real time, marker", 1.2, true},
        {"a 0.3 s pause, no marker: within the idle time", 1.0, false, static_cast<int>(half), 300ms},
        {"a 1 s pause, no marker: the idle time ends the answer there", 1.0, false, static_cast<int>(half), 1s, false,
         half + 1},
        {"a 3 s pause, no marker: the idle time ends the answer there", 1.0, false, static_cast<int>(half), 3s, false,
         half + 1},
        {"a 0.3 s pause, marker", 1.0, true, static_cast<int>(half), 300ms},
        {"a 1 s pause, marker", 1.0, true, static_cast<int>(half), 1s},
        {"a 3 s pause, marker", 0.8, true, static_cast<int>(half), 3s},
        // Faster than real time, so that the last piece comes while the queue still plays.
        {"audio after the marker", 1.2, true, -1, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        startListening(h);
        if (c.link_marks_ends) {
            // An earlier answer taught the service that this backend marks its ends.
            h.receiveTts("start");
            h.receiveAudio(pieces_[0]);
            h.receiveTts("stop");
            while (h.finishPlaying()) {
            }
            ASSERT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        }
        const std::vector<int16_t> before = h.playback->heard();
        h.calls.take();

        h.receiveTts("start");
        ASSERT_EQ(h.state(), DialogState::PLAYING_TTS);
        const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(PIECE_AUDIO / c.pace);
        std::vector<Step> steps;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            auto at = every * static_cast<int>(i);
            if (c.pause_after >= 0 && i > static_cast<size_t>(c.pause_after)) {
                at += c.pause;
            }
            if (c.marker_before_last && i + 1 == pieces_.size()) {
                steps.push_back({at, {}});
            }
            steps.push_back({at + 1ms, pieces_[i]});
        }
        if (c.link_marks_ends && !c.marker_before_last) {
            steps.push_back({steps.back().at + 1ms, {}});
        }
        play(h, steps);

        EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
        const Calls calls = h.calls.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FINISH), 1);
        std::vector<int16_t> heard = h.playback->heard();
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(before.size()));
        const size_t pieces_heard = c.heard_pieces == 0 ? pieces_.size() : c.heard_pieces;
        // The decoder's last few milliseconds follow the answer when its marker comes while it
        // plays; the idle time ends an answer that has long played, and they are dropped.
        const std::vector<int16_t> expected =
            decoded(std::vector<Piece>(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(pieces_heard)),
                    c.link_marks_ends);
        ASSERT_GT(expected.size(), pieces_heard * 3000);
        EXPECT_EQ(heard.size(), expected.size());
        EXPECT_TRUE(heard == expected) << "the samples played differ from the answer decoded whole";
    }
}

// A message of many seconds is decoded a few frames per step of the executor: an input that comes
// meanwhile (here a wake-up, which interrupts the answer) is handled after one step, not after the
// whole message, and the steps still waiting then do nothing.
TEST_F(AnswerStreamingTest, ALargeMessageIsDecodedInShortStepsThatInputsGetBetween) {
    ControllerHarness h;
    h.answer_decoder = [] {
        auto stream = std::make_unique<audio::Mp3Stream>(SERVICE_RATE, 1);
        stream->setFrameBudget(10);
        return stream;
    };
    h.startController();
    h.toListening();
    h.receiveTts("start");
    h.calls.take();

    std::vector<uint8_t> whole;
    for (const Piece& piece : pieces_) {
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    common::NetworkMessage audio;
    audio.type = common::MessageType::TTS;
    audio.audio_data = whole;
    h.network->receive(audio);
    h.detector->fire(common::WakeupEvent{140.0, 0, 0});
    h.runReady();

    const Calls calls = h.calls.take();
    const auto plays = [](auto begin, auto end) {
        return std::count_if(begin, end, [](const std::string& call) { return call.rfind("playback.play(", 0) == 0; });
    };
    const auto stop = std::find(calls.begin(), calls.end(), "playback.stop");
    ASSERT_NE(stop, calls.end()) << "the wake-up did not interrupt the answer";
    EXPECT_EQ(plays(calls.begin(), stop), 1) << "the wake-up waited for more than one step of decoding";
    EXPECT_EQ(plays(stop, calls.end()), 0) << "decoding went on after the answer was interrupted";
}

// Audio queued ahead of the speaker is bounded: an answer sent far faster than it plays is cut at
// the bound, says how much was dropped, and still ends as a played answer.
TEST_F(AnswerStreamingTest, AudioQueuedAheadOfTheSpeakerIsBounded) {
    ControllerHarness h;
    h.settings.answer.max_queued = 10s;
    startListening(h);
    const LogWatch log;
    h.receiveTts("start");
    // The 3 s tone five times over, all at once.
    for (int round = 0; round < 5; ++round) {
        for (const Piece& piece : pieces_) {
            h.receiveAudio(piece);
        }
    }
    h.receiveTts("stop");
    while (h.finishPlaying()) {
    }
    EXPECT_EQ(h.lastChange(), "PLAYING_TTS -> LISTENING (tts_stream_complete)");
    const Calls calls = h.calls.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), SPEAK_FINISH), 1);
    const size_t heard = h.playback->heard().size();
    EXPECT_LE(heard, 10u * SERVICE_RATE);
    EXPECT_GT(heard, 9u * SERVICE_RATE);
    // One warning for the answer, which says how much of it went.
    const std::string text = log.text();
    const std::regex warning("queued ahead of the speaker was dropped: (\\d+) decoded samples, and (\\d+) bytes");
    const auto found = std::distance(std::sregex_iterator(text.begin(), text.end(), warning), std::sregex_iterator());
    EXPECT_EQ(found, 1) << text;
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(text, dropped, warning)) << text;
    // The pieces after the one that overflowed the bound are dropped undecoded: of the 15 s sent,
    // the last 5 s but for that piece.
    size_t round_bytes = 0;
    for (const Piece& piece : pieces_) {
        round_bytes += piece.size();
    }
    const size_t dropped_bytes = std::stoul(dropped[2]);
    EXPECT_GT(dropped_bytes, round_bytes) << "more than 3 s of the answer";
    EXPECT_LT(dropped_bytes, 2 * round_bytes) << "less than 6 s of the answer";
}

}  // namespace
}  // namespace parlen::test
