#include "audio/playback_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/device_watch.h"
#include "common/types.h"
#include "sound/sound_server.h"
#include "sound/speaker_recorder.h"
#include "support/process.h"
#include "support/wait.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using common::PlaybackPriority;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double RATE = 16000.0;

size_t samplesFor(std::chrono::milliseconds duration) {
    return static_cast<size_t>(RATE * static_cast<double>(duration.count()) / 1000.0);
}

// The ids passed to the completion callback, in order, and the play-out position each callback
// read from the module at once.
class Completions {
public:
    AudioPlaybackModule::CompleteCallback callback(const AudioPlaybackModule& playback) {
        return [this, &playback](uint64_t task_id, bool heard) {
            std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(task_id);
            heard_.push_back(heard);
            played_out_at_ms_.push_back(playback.playedOutAtMs());
        };
    }

    std::vector<uint64_t> ids() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

    std::vector<bool> heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

    std::vector<uint64_t> playedOutAtMs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return played_out_at_ms_;
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout) const {
        return test::waitUntil([&] { return ids().size() >= count; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint64_t> ids_;
    std::vector<bool> heard_;
    std::vector<uint64_t> played_out_at_ms_;
};

// The queue's order under a wall clock that steps backwards (a time sync) while an answer is
// queued: the module's queue is a heap under PlaybackTask's order, so the tasks are put through
// one as the module makes them, ids counting up, time stamps from a clock that jumps an hour back
// after the second task and a day ahead after the fourth.
TEST(PlaybackTaskOrder, EqualPrioritiesPlayInQueueOrderWhateverTheWallClockDoes) {
    const auto now = std::chrono::system_clock::now();
    struct Queued {
        PlaybackPriority priority;
        std::chrono::system_clock::time_point created_at;
    };
    const std::vector<Queued> queued = {
        {PlaybackPriority::NORMAL, now},
        {PlaybackPriority::NORMAL, now + 1ms},
        {PlaybackPriority::NORMAL, now - 1h},
        {PlaybackPriority::HIGH, now - 1h + 1ms},
        {PlaybackPriority::NORMAL, now + 24h},
        {PlaybackPriority::HIGH, now - 2h},
        {PlaybackPriority::NORMAL, now - 2h},
    };
    std::vector<PlaybackTask> heap;
    for (size_t i = 0; i < queued.size(); ++i) {
        PlaybackTask task;
        task.priority = queued[i].priority;
        task.task_id = i + 1;
        task.created_at = queued[i].created_at;
        heap.push_back(task);
        std::push_heap(heap.begin(), heap.end());
    }
    std::vector<uint64_t> played;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end());
        played.push_back(heap.back().task_id);
        heap.pop_back();
    }
    EXPECT_EQ(played, (std::vector<uint64_t>{4, 6, 1, 2, 3, 5, 7}));
}

// One recorder of the speaker for the whole suite: a recording stream takes up to 2 s to
// deliver its first data, and from then on it runs without a gap.
class PlaybackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        recorder_ = std::make_unique<sim::SpeakerRecorder>(16000);
        ASSERT_TRUE(recorder_->start());
        ASSERT_TRUE(recorder_->waitForData(10000ms)) << "the speaker monitor delivers nothing";
    }

    static void TearDownTestSuite() { recorder_.reset(); }

    void SetUp() override {
        ASSERT_NE(recorder_, nullptr);
        playback_.setPlaybackCompleteCallback(completions_.callback(playback_));
    }

    // Everything recorded from `from` on, once the recording has gone `extra` past the present.
    static std::vector<int16_t> recordedSince(size_t from, std::chrono::milliseconds extra = 300ms) {
        EXPECT_TRUE(recorder_->waitForSamples(recorder_->size() + samplesFor(extra), 5000ms));
        const std::vector<int16_t> all = recorder_->samples();
        return std::vector<int16_t>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }

    // Starts a task and returns once the speaker is heard playing it.
    uint64_t playUntilHeard(const std::vector<int16_t>& samples, PlaybackPriority priority) {
        const size_t from = recorder_->size();
        const uint64_t id = playback_.play(samples, priority);
        EXPECT_NE(id, 0U);
        EXPECT_TRUE(recorder_->waitForSound(from, 5000ms).has_value()) << "task " << id << " is not heard";
        return id;
    }

    static inline std::unique_ptr<sim::SpeakerRecorder> recorder_;
    Completions completions_;
    AudioPlaybackModule playback_{"default", 16000, 1};
};

TEST_F(PlaybackTest, TasksPlayByPriorityThenInTheOrderQueued) {
    const size_t from = recorder_->size();
    const uint64_t queued_at = common::nowMs();
    // The first task has the highest priority, so it plays first whether or not the thread has
    // taken it before the others arrive.
    EXPECT_EQ(playback_.play(test::tone(500, 0.4, RATE), PlaybackPriority::HIGH), 1U);
    EXPECT_EQ(playback_.play(test::tone(700, 0.3, RATE), PlaybackPriority::NORMAL), 2U);
    EXPECT_EQ(playback_.play(test::tone(900, 0.3, RATE), PlaybackPriority::NORMAL), 3U);
    EXPECT_EQ(playback_.play(test::tone(1100, 0.3, RATE), PlaybackPriority::HIGH), 4U);
    ASSERT_TRUE(completions_.waitFor(4, 10000ms));
    EXPECT_EQ(completions_.ids(), (std::vector<uint64_t>{1, 4, 2, 3}));
    // The tasks queued at once play as one stream: a task handed on to the next leaves the
    // play-out position where it was (nothing played out yet on this module), and the last
    // one's callback already sees the whole queue played out. Every task fits the device buffer
    // at once, so a position taken when the samples were written would be early.
    const std::vector<uint64_t> played_out = completions_.playedOutAtMs();
    EXPECT_EQ(played_out, (std::vector<uint64_t>{0, 0, 0, played_out.back()}));
    EXPECT_GE(played_out.back(), queued_at + 400 + 300 + 300 + 300);
    EXPECT_EQ(playback_.playedOutAtMs(), played_out.back());
    EXPECT_FALSE(playback_.isPlaying());
    EXPECT_EQ(test::toneSequence(recordedSince(from), 0, {500, 700, 900, 1100}, RATE),
              (std::vector<double>{500, 1100, 700, 900}));
}

// An answer arrives as one task per message: the device must not run dry and restart between
// them, which puts a few milliseconds of silence at every boundary.
TEST_F(PlaybackTest, PiecesQueuedTogetherPlayAsOneSoundWithoutAHole) {
    const std::vector<int16_t> whole = test::tone(500, 1.2, RATE);
    const size_t piece = samplesFor(200ms);
    const size_t from = recorder_->size();
    for (size_t start = 0; start < whole.size(); start += piece) {
        const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(start);
        ASSERT_NE(playback_.play(std::vector<int16_t>(begin, begin + static_cast<std::ptrdiff_t>(piece)),
                                 PlaybackPriority::NORMAL),
                  0U);
    }
    ASSERT_TRUE(completions_.waitFor(whole.size() / piece, 10000ms));
    const std::vector<int16_t> recorded = recordedSince(from);
    const size_t first = test::firstNonZero(recorded);
    ASSERT_LT(first + whole.size(), recorded.size()) << "the sound is not heard whole";
    // The tone is 8000 loud at 500 Hz: a sample below 100 is a zero crossing, which lasts one
    // sample; 1 ms of them is a hole. The last 10 ms are left out for the fade of the end.
    size_t longest_quiet = 0;
    size_t quiet = 0;
    for (size_t i = first; i < first + whole.size() - samplesFor(10ms); ++i) {
        quiet = std::abs(recorded[i]) < 100 ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    EXPECT_LT(longest_quiet, samplesFor(1ms)) << "a hole between the pieces";
}

// Answer pieces come over the network and may come late. A piece queued just as the one before
// runs out meets a sound server that ran dry while the device kept running, and PulseAudio plays
// such a stream again only once a period's worth is queued: a last piece shorter than that must
// still play out and complete, or the answer never ends. Where exactly the window lies depends on
// the server's own latency, so the second piece comes at a range of moments around the first
// one's end.
TEST_F(PlaybackTest, AShortPieceQueuedAsTheOneBeforeRunsOutStillCompletes) {
    const std::vector<int16_t> first = test::tone(500, 0.2, RATE);
    const std::vector<int16_t> last = test::tone(700, 0.036, RATE);  // 576 samples, under a period
    for (int offset_ms = -30; offset_ms <= 20; offset_ms += 2) {
        SCOPED_TRACE("second piece " + std::to_string(offset_ms) + " ms from the first one's end");
        const size_t done = completions_.ids().size();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NE(playback_.play(first, PlaybackPriority::NORMAL), 0U);
        std::this_thread::sleep_until(start + 200ms + std::chrono::milliseconds(offset_ms));
        ASSERT_NE(playback_.play(last, PlaybackPriority::NORMAL), 0U);
        ASSERT_TRUE(completions_.waitFor(done + 2, 3000ms)) << "the short last piece never completed";
        EXPECT_FALSE(playback_.isPlaying());
    }
}

// Pieces of an answer that come after a pause of the backend, long after the speaker last played:
// each is heard whole, as one that follows the last closely is. PulseAudio's plug-in reports no
// delay for a piece shorter than the device's buffer written to a stream that had run dry for half
// a second, and a piece taken as played out then was dropped unheard, its completion reported as
// heard.
TEST_F(PlaybackTest, APieceAfterALongPauseIsHeardWhole) {
    const std::vector<int16_t> piece = test::tone(500, 0.24, RATE);
    for (const auto pause : {60ms, 1000ms}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("piece " + std::to_string(i) + " after a pause of " + std::to_string(pause.count()) + " ms");
            const size_t done = completions_.ids().size();
            const size_t from = recorder_->size();
            ASSERT_NE(playback_.play(piece, PlaybackPriority::NORMAL), 0U);
            ASSERT_TRUE(completions_.waitFor(done + 1, 5000ms));
            EXPECT_TRUE(completions_.heard().back());
            // Waiting for the recording to run `pause` past the completion makes the pause.
            const std::vector<int16_t> recorded = recordedSince(from, pause);
            // The tone is 8000 loud: above 1000 but for its zero crossings, 92 % of its samples.
            const auto loud = std::count_if(recorded.begin(), recorded.end(),
                                            [](int16_t sample) { return std::abs(sample) > 1000; });
            EXPECT_GT(static_cast<size_t>(loud), piece.size() * 85 / 100) << "the piece was not heard whole";
        }
    }
}

// A prompt on a silent speaker with the answer right behind it, its first piece queued while the
// prompt still sounds: the answer's samples play after what is left of the prompt, so its first
// piece cannot have played out by its own length after its first write. Taken as played out then
// (PulseAudio's plug-in still reports no delay), the stream was dropped and the last half second
// of that piece never sounded.
TEST_F(PlaybackTest, AnAnswerQueuedBehindAPromptAfterAPauseIsHeardWhole) {
    // The device stays open after a task, its stream run dry: as after the last answer.
    ASSERT_NE(playback_.play(test::tone(1100, 0.2, RATE), PlaybackPriority::NORMAL), 0U);
    ASSERT_TRUE(completions_.waitFor(1, 5000ms));
    recordedSince(recorder_->size(), 3000ms);  // the pause
    const std::vector<int16_t> prompt = test::tone(500, 0.72, RATE);
    const std::vector<int16_t> piece = test::tone(700, 1.0, RATE);
    const std::vector<int16_t> last = test::tone(900, 0.5, RATE);
    const size_t done = completions_.ids().size();
    const size_t from = recorder_->size();
    ASSERT_NE(playback_.play(prompt, PlaybackPriority::HIGH), 0U);
    ASSERT_NE(playback_.play(piece, PlaybackPriority::NORMAL), 0U);
    ASSERT_NE(playback_.play(last, PlaybackPriority::NORMAL), 0U);
    ASSERT_TRUE(completions_.waitFor(done + 3, 10000ms));
    const std::vector<int16_t> recorded = recordedSince(from);
    EXPECT_EQ(test::toneSequence(recorded, 0, {500, 700, 900}, RATE), (std::vector<double>{500, 700, 900}));
    const auto loud =
        std::count_if(recorded.begin(), recorded.end(), [](int16_t sample) { return std::abs(sample) > 1000; });
    EXPECT_GT(static_cast<size_t>(loud), (prompt.size() + piece.size() + last.size()) * 85 / 100)
        << "the prompt and the answer were not heard whole";
}

TEST_F(PlaybackTest, SamplesReachTheSpeakerScaledByTheClampedVolume) {
    test::TempDir dir("parlen_playback");
    std::vector<int16_t> speech = test::makeSpeech(dir.path(), "speech", "Volume check.", 16000, 1).samples;
    ASSERT_GT(speech.size(), samplesFor(300ms));

    struct Case {
        float volume;
        int divisor;  // 1: unchanged, 2: halved toward zero, 0: silent
    };
    for (const Case& c : {Case{1.0f, 1}, Case{0.5f, 2}, Case{1.5f, 1}, Case{-1.0f, 0}}) {
        SCOPED_TRACE(c.volume);
        std::vector<int16_t> expected(speech.size(), 0);
        for (size_t i = 0; c.divisor != 0 && i < speech.size(); ++i) {
            expected[i] = static_cast<int16_t>(speech[i] / c.divisor);
        }
        const size_t done = completions_.ids().size();
        const size_t from = recorder_->size();
        playback_.setVolume(c.volume);
        ASSERT_NE(playback_.play(speech, PlaybackPriority::NORMAL), 0U);
        ASSERT_TRUE(completions_.waitFor(done + 1, 10000ms));
        const std::vector<int16_t> recorded = recordedSince(from);
        if (c.divisor == 0) {
            EXPECT_EQ(test::firstNonZero(recorded), recorded.size()) << "sound at volume 0";
        } else {
            EXPECT_TRUE(test::containsUnchanged(recorded, 0, expected));
        }
    }
}

TEST_F(PlaybackTest, StopEndsTheCurrentTaskAtOnceWithoutItsCallback) {
    struct Case {
        const char* name;
        std::chrono::milliseconds length;
        bool still_writing;
    };
    // 10 s is stopped while it is still being written; 400 ms fits the device buffer at once,
    // so it is stopped while the device plays it out.
    for (const Case& c : {Case{"writing", 10000ms, true}, Case{"playing out", 400ms, false}}) {
        SCOPED_TRACE(c.name);
        Completions completions;  // outlives the module whose thread calls it
        AudioPlaybackModule playback("default", 16000, 1);
        playback.setPlaybackCompleteCallback(completions.callback(playback));
        const size_t from = recorder_->size();
        const uint64_t id = playback.play(test::tone(440, static_cast<double>(c.length.count()) / 1000.0, RATE),
                                          PlaybackPriority::NORMAL);
        ASSERT_TRUE(recorder_->waitForSound(from, 5000ms).has_value());

        ::testing::internal::CaptureStdout();
        const uint64_t stop_called_at = common::nowMs();
        const auto started = std::chrono::steady_clock::now();
        playback.stop();
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        const uint64_t stop_returned_at = common::nowMs();
        const size_t stopped_at = recorder_->size();
        const std::string output = ::testing::internal::GetCapturedStdout();
        std::printf("stop while %s took %.1f ms\n", c.name, took.count());

        // Not the 10 s of writing, nor a hang; generous for a loaded machine under a sanitizer.
        EXPECT_LT(took.count(), 2000.0);
        EXPECT_THAT(output, HasSubstr("[Playback Thread] ⚠️ Playback stopped, skipping callback for task_id=" +
                                      std::to_string(id) + "\n"));
        EXPECT_THAT(output, Not(HasSubstr("Hardware playback completed")));
        EXPECT_TRUE(completions.ids().empty());
        // The task cut short counts as played out when the stop cut it.
        EXPECT_GE(playback.playedOutAtMs(), stop_called_at);
        EXPECT_LE(playback.playedOutAtMs(), stop_returned_at);
        EXPECT_FALSE(playback.isPlaying());
        // The speaker falls silent: nothing after the first 150 ms past the stop.
        const std::vector<int16_t> after = recordedSince(stopped_at, 500ms);
        EXPECT_EQ(test::firstNonZero(after, samplesFor(150ms)), after.size());
    }
}

TEST_F(PlaybackTest, AStopWhenStoppedOnlySaysSo) {
    const std::string lines =
        "[Playback Stop] Called, setting is_running_=false\n[Playback Stop] Already stopped, returning\n";
    ::testing::internal::CaptureStdout();
    playback_.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines);

    ASSERT_NE(playback_.play({}, PlaybackPriority::NORMAL), 0U);
    playback_.stop();
    ::testing::internal::CaptureStdout();
    playback_.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines);
}

TEST_F(PlaybackTest, ClearQueueDiscardsPendingTasksButNotTheOnePlaying) {
    const size_t from = recorder_->size();
    const uint64_t playing = playUntilHeard(test::tone(500, 0.6, RATE), PlaybackPriority::HIGH);
    playback_.play(test::tone(700, 0.3, RATE), PlaybackPriority::NORMAL);
    playback_.play(test::tone(900, 0.3, RATE), PlaybackPriority::HIGH);
    EXPECT_TRUE(playback_.isPlaying());
    playback_.clearQueue();
    EXPECT_TRUE(playback_.isPlaying());
    ASSERT_TRUE(test::waitUntil([&] { return !playback_.isPlaying(); }, 5000ms));
    // isPlaying turns false just before the completion callback runs.
    EXPECT_TRUE(test::waitUntil([&] { return !completions_.ids().empty(); }, 2000ms));
    EXPECT_EQ(completions_.ids(), std::vector<uint64_t>{playing});
    EXPECT_EQ(test::toneSequence(recordedSince(from), 0, {500, 700, 900}, RATE), std::vector<double>{500});
}

TEST_F(PlaybackTest, TasksLeftQueuedByStopPlayAfterTheNextPlay) {
    playUntilHeard(test::tone(500, 5.0, RATE), PlaybackPriority::HIGH);
    const uint64_t pending = playback_.play(test::tone(700, 0.3, RATE), PlaybackPriority::NORMAL);
    playback_.stop();
    const size_t from = recorder_->size();
    const uint64_t next = playback_.play(test::tone(900, 0.3, RATE), PlaybackPriority::HIGH);
    ASSERT_TRUE(completions_.waitFor(2, 10000ms));
    EXPECT_EQ(completions_.ids(), (std::vector<uint64_t>{next, pending}));
    // What the card had already taken of the stopped tone may reach the recorder after stop() has
    // returned (PipeWire delivers a graph cycle or more later); a stop that did not stop the 5 s
    // tone would leave far more of it.
    const std::vector<int16_t> after = recordedSince(from);
    const size_t window = RATE / 50;
    size_t stopped_tail = 0;
    while (stopped_tail + window <= after.size() && test::toneLevel(after.data() + stopped_tail, window, 500, RATE) > 0.2) {
        stopped_tail += window;
    }
    std::printf("the stopped tone reached the recorder for %zu ms after stop()\n", stopped_tail * 1000 / RATE);
    EXPECT_LT(stopped_tail, RATE / 4) << "the stopped tone went on after stop()";
    EXPECT_EQ(test::toneSequence(after, stopped_tail, {500, 700, 900}, RATE), (std::vector<double>{900, 700}));
}

TEST_F(PlaybackTest, AnEmptyTaskGetsAnIdAndCompletes) {
    const uint64_t id = playback_.play({}, PlaybackPriority::NORMAL);
    EXPECT_EQ(id, 1U);
    ASSERT_TRUE(completions_.waitFor(1, 5000ms));
    EXPECT_EQ(completions_.ids(), std::vector<uint64_t>{id});
    EXPECT_EQ(playback_.play({}, PlaybackPriority::NORMAL), 2U);
}

TEST_F(PlaybackTest, TwoPlaysRacingWhileStoppedSetTheDeviceUpOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Completions completions;  // outlives the module whose thread calls it
        AudioPlaybackModule playback("default", 16000, 1);
        playback.setPlaybackCompleteCallback(completions.callback(playback));
        const std::vector<int16_t> click = test::tone(600, 0.05, RATE);
        std::vector<uint64_t> ids(2, 0);
        std::atomic<int> ready{0};
        ::testing::internal::CaptureStdout();
        std::vector<std::thread> callers;
        for (size_t i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                ++ready;
                while (ready < 2) {
                    std::this_thread::yield();
                }
                ids[i] = playback.play(click, PlaybackPriority::NORMAL);
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_TRUE(completions.waitFor(2, 5000ms));
        playback.stop();
        const std::string output = ::testing::internal::GetCapturedStdout();
        size_t set_ups = 0;
        for (size_t at = output.find("[ALSA Config] Buffer size set to"); at != std::string::npos;
             at = output.find("[ALSA Config] Buffer size set to", at + 1)) {
            ++set_ups;
        }
        EXPECT_EQ(set_ups, 1U);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
    }
}

// The device is opened on the playback thread: play() queues and returns an id whatever the
// device does. A device that cannot be set up gives its tasks up (reported, not heard), says so
// once, and leaves the module idle.
TEST_F(PlaybackTest, ADeviceThatCannotBeSetUpGivesItsTasksUp) {
    struct Case {
        const char* device;
        uint8_t channels;
        const char* line;
    };
    for (const Case& c : {Case{"parlen_no_such_device", 1, "Cannot open playback device parlen_no_such_device: "},
                          Case{"default", 0, "Cannot set channel count: "}}) {
        SCOPED_TRACE(c.line);
        Completions completions;  // outlives the module whose thread calls it
        AudioPlaybackModule playback(c.device, 16000, c.channels);
        playback.setPlaybackCompleteCallback(completions.callback(playback));
        ::testing::internal::CaptureStderr();
        std::vector<uint64_t> ids;
        for (int task = 0; task < 3; ++task) {
            ids.push_back(playback.play(test::tone(440, 0.1, RATE), PlaybackPriority::NORMAL));
            ASSERT_TRUE(completions.waitFor(ids.size(), 10000ms));
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(completions.ids(), ids);
        EXPECT_EQ(completions.heard(), std::vector<bool>(3, false));
        EXPECT_THAT(errors, HasSubstr(c.line));
        EXPECT_EQ(errors.find(c.line), errors.rfind(c.line)) << "said more than once:\n" << errors;
        EXPECT_NE(playback.deviceHealth().down_since_ms, 0U);
        EXPECT_TRUE(test::waitUntil([&] { return !playback.isPlaying(); }, 5000ms));
        playback.stop();
    }
}

// A WAV prompt plays sample for sample; a LIST chunk before its data is not played as noise.
TEST_F(PlaybackTest, WavPromptsPlayTheirDataChunkOnly) {
    test::TempDir dir("parlen_playback");
    const test::Speech speech = test::makeSpeech(dir.path(), "prompt", "I am listening.", 16000, 1);
    std::vector<uint8_t> canonical = test::readFileBytes(speech.wav);
    ASSERT_EQ(std::string(canonical.begin() + 36, canonical.begin() + 40), "data") << "sox wrote no 44-byte header";

    std::vector<uint8_t> with_list(canonical.begin(), canonical.begin() + 36);
    const std::string list = "LIST\x1a\0\0\0INFOISFT\x0e\0\0\0parlen tests!\0"s;
    with_list.insert(with_list.end(), list.begin(), list.end());
    with_list.insert(with_list.end(), canonical.begin() + 36, canonical.end());
    const uint32_t riff_size = static_cast<uint32_t>(with_list.size() - 8);
    for (int i = 0; i < 4; ++i) {
        with_list[4 + i] = static_cast<uint8_t>(riff_size >> (8 * i));
    }
    const std::filesystem::path listed = dir.path() / "listed.wav";
    std::ofstream(listed, std::ios::binary)
        .write(reinterpret_cast<const char*>(with_list.data()), static_cast<std::streamsize>(with_list.size()));

    for (const std::filesystem::path& path : {speech.wav, listed}) {
        SCOPED_TRACE(path.filename().string());
        const size_t done = completions_.ids().size();
        const size_t from = recorder_->size();
        ASSERT_TRUE(playback_.playFile(path.string(), PlaybackPriority::HIGH));
        ASSERT_TRUE(completions_.waitFor(done + 1, 10000ms));
        EXPECT_TRUE(test::containsUnchanged(recordedSince(from), 0, speech.samples));
    }

    for (const std::filesystem::path& path : {dir.path() / "missing.wav", dir.path() / "prompt.raw"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(playback_.playFile(path.string(), PlaybackPriority::HIGH));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to load WAV file: " + path.string() + "\n");
    }
}

// A device whose open never returns (a stuck sound server): play() queues and returns at once,
// stop() returns within its bound and leaves the stuck thread behind, which calls no callback
// afterwards; a later play() starts afresh on a thread of its own.
TEST(PlaybackDeviceLoss, AStuckDeviceHoldsUpNeitherPlayNorStop) {
    test::TempDir dir("parlen_playback_stuck");
    test::StuckAlsaDevice device(dir.path());
    Completions completions;
    AudioPlaybackModule playback(test::StuckAlsaDevice::NAME, 16000, 1);
    playback.setPlaybackCompleteCallback(completions.callback(playback));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(playback.play(test::tone(440, 0.2, RATE), PlaybackPriority::NORMAL), 1U);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms) << "play() waited for the device";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const common::DeviceHealth health = playback.deviceHealth();
            return health.call != nullptr && std::string(health.call) == "snd_pcm_open" && health.call_ms >= 300;
        },
        10000ms));
    EXPECT_TRUE(playback.isPlaying());

    const size_t left_behind = DeviceThread::abandonedThreads();
    begin = std::chrono::steady_clock::now();
    playback.stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf("stop() with the playback thread stuck in snd_pcm_open took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(DeviceThread::abandonedThreads(), left_behind + 1);
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_TRUE(completions.ids().empty());
    // The next task starts a new thread, which is stuck in its own open: its id goes on.
    EXPECT_EQ(playback.play(test::tone(440, 0.2, RATE), PlaybackPriority::NORMAL), 2U);
    ASSERT_TRUE(test::waitUntil([&] { return playback.deviceHealth().call != nullptr; }, 10000ms));
    playback.stop();
    EXPECT_EQ(DeviceThread::abandonedThreads(), left_behind + 2);
}

// A speaker that stops taking samples in the middle of a task (a suspended sink): the writer
// gives the task up instead of retrying for ever, reports it not heard, and the next task, once
// the speaker takes samples again, is heard.
TEST(PlaybackDeviceLoss, AStalledSpeakerGivesTheTaskUp) {
    Completions completions;  // outlives the module whose thread calls it
    AudioPlaybackModule playback("default", 16000, 1);
    playback.setPlaybackCompleteCallback(completions.callback(playback));
    sim::SpeakerRecorder recorder(16000);
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(recorder.waitForData(10000ms));
    size_t from = recorder.size();
    playback.play(test::tone(440, 30.0, RATE), PlaybackPriority::NORMAL);
    ASSERT_TRUE(recorder.waitForSound(from, 5000ms).has_value());

    ASSERT_TRUE(sim::runProgram({"pactl", "suspend-sink", "parlen_speaker", "1"}));
    const bool given_up = completions.waitFor(1, 10000ms);
    ASSERT_TRUE(sim::runProgram({"pactl", "suspend-sink", "parlen_speaker", "0"}));
    ASSERT_TRUE(given_up) << "the task on the stalled speaker never ended";
    EXPECT_EQ(completions.heard(), std::vector<bool>{false});

    // The recorder's stream was suspended with the sink: a new one hears what follows.
    sim::SpeakerRecorder after(16000);
    ASSERT_TRUE(after.start());
    ASSERT_TRUE(after.waitForData(10000ms));
    from = after.size();
    bool heard = false;
    const auto begin = std::chrono::steady_clock::now();
    while (!heard && std::chrono::steady_clock::now() - begin < 30s) {
        const size_t done = completions.ids().size();
        playback.play(test::tone(660, 0.5, RATE), PlaybackPriority::NORMAL);
        ASSERT_TRUE(completions.waitFor(done + 1, 10000ms));
        heard = completions.heard().back();
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(after.waitForSound(from, 5000ms).has_value());
    playback.stop();
}

// The sound server goes away in the middle of a task and comes back (a crash, a package upgrade):
// the task is given up and reported not heard, tasks while the server is away are given up at
// once, and once it is back the first task after a pause plays and is heard, although the back-off
// that the attempts while away built up still runs. After the suite's own tests: the restart ends
// their recorder.
TEST(PlaybackDeviceLoss, PlaybackComesBackAfterTheSoundServerRestarts) {
    Completions completions;  // outlives the module whose thread calls it
    AudioPlaybackModule playback("default", 16000, 1);
    playback.setPlaybackCompleteCallback(completions.callback(playback));
    {
        sim::SpeakerRecorder recorder(16000);
        ASSERT_TRUE(recorder.start());
        ASSERT_TRUE(recorder.waitForData(10000ms));
        const size_t from = recorder.size();
        playback.play(test::tone(440, 10.0, RATE), PlaybackPriority::NORMAL);
        ASSERT_TRUE(recorder.waitForSound(from, 5000ms).has_value());
    }
    ASSERT_TRUE(sim::stopSoundServer());
    const bool given_up = completions.waitFor(1, 10000ms);
    // Away: given up without waiting for the device. Pieces one after another for 4 s, as an
    // answer streamed into the absent server brings them: the back-off grows to 4 s meanwhile.
    const uint64_t while_away = playback.play(test::tone(440, 0.2, RATE), PlaybackPriority::NORMAL);
    const bool away_given_up = completions.waitFor(2, 10000ms);
    const auto pieces_from = std::chrono::steady_clock::now();
    bool pieces_given_up = true;
    while (pieces_given_up && std::chrono::steady_clock::now() - pieces_from < 4s) {
        const size_t done = completions.ids().size();
        const auto next = std::chrono::steady_clock::now() + 100ms;
        playback.play(test::tone(440, 0.2, RATE), PlaybackPriority::NORMAL);
        pieces_given_up = completions.waitFor(done + 1, 10000ms) && !completions.heard().back();
        test::waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, 1000ms);
    }
    const auto last_piece = std::chrono::steady_clock::now();
    const bool down = playback.deviceHealth().down_since_ms != 0;
    ASSERT_TRUE(sim::startSoundServer()) << "the card did not come back; later tests would fail";
    ASSERT_TRUE(given_up) << "the task on the vanished server never ended";
    ASSERT_TRUE(away_given_up);
    ASSERT_TRUE(pieces_given_up) << "a task was heard while the server was away";
    EXPECT_EQ(completions.ids()[1], while_away);
    const std::vector<bool> heard = completions.heard();
    EXPECT_EQ(std::vector<bool>(heard.begin(), heard.begin() + 2), (std::vector<bool>{false, false}));
    EXPECT_TRUE(down);

    sim::SpeakerRecorder recorder(16000);
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(recorder.waitForData(10000ms));
    // Nothing asked of the speaker for the pause after which a task is tried at once.
    test::waitUntil([&] { return std::chrono::steady_clock::now() - last_piece >= DeviceWatch::FIRST_RETRY + 100ms; },
                    5000ms);
    const auto back_at = std::chrono::steady_clock::now();
    const size_t from = recorder.size();
    const size_t done = completions.ids().size();
    playback.play(test::tone(660, 0.5, RATE), PlaybackPriority::NORMAL);
    ASSERT_TRUE(completions.waitFor(done + 1, 10000ms));
    ASSERT_TRUE(completions.heard().back()) << "the first task after the server's return was given up";
    std::printf("the first task after the server's return was heard %lld ms after it was queued\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back_at)
                        .count()));
    EXPECT_EQ(playback.deviceHealth().down_since_ms, 0U);
    EXPECT_TRUE(recorder.waitForSamples(recorder.size() + samplesFor(300ms), 5000ms));
    const std::vector<int16_t> recorded = recorder.samplesFrom(from);
    EXPECT_EQ(test::toneSequence(recorded, 0, {440, 660}, RATE), std::vector<double>{660});
    playback.stop();
}

}  // namespace
}  // namespace parlen::audio
