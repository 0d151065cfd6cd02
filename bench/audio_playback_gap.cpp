// The silence between consecutive playback tasks as heard at the robot's speaker: tone tasks are
// queued, recorded from the speaker sink's monitor, and the gap between the end of one task's
// samples and the first sample of the next is measured. Needs the virtual sound card: run it with
// the environment that "sim/sound/soundcard start DIR" prints (scripts/bench does).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/playback_module.h"
#include "audio_bench_support.h"
#include "sound/speaker_recorder.h"

namespace {

constexpr double RATE = 16000.0;
constexpr size_t TASK_SAMPLES = 4800;  // 300 ms
constexpr int TASKS = 12;

std::vector<int16_t> tone(double frequency) {
    std::vector<int16_t> samples(TASK_SAMPLES);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(8000 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / RATE + 0.5));
    }
    return samples;
}

size_t firstSound(const std::vector<int16_t>& recording, size_t from) {
    while (from < recording.size() && recording[from] == 0) {
        ++from;
    }
    return from;
}

// Each task plays unchanged, so it ends TASK_SAMPLES after its first sample; the next task's
// first sample is the first sound after that.
std::vector<double> gapsMs(const std::vector<int16_t>& recording, size_t from) {
    std::vector<double> gaps;
    size_t onset = firstSound(recording, from);
    for (int task = 1; task < TASKS && onset < recording.size(); ++task) {
        const size_t end = onset + TASK_SAMPLES;
        const size_t next = firstSound(recording, end);
        if (next >= recording.size()) {
            break;
        }
        gaps.push_back(static_cast<double>(next - end) * 1000.0 / RATE);
        onset = next;
    }
    return gaps;
}

}  // namespace

int main() {
    if (std::getenv("PULSE_SERVER") == nullptr || std::getenv("ALSA_CONFIG_PATH") == nullptr) {
        std::fprintf(stderr, "needs the virtual sound card: eval \"$(sim/sound/soundcard start DIR)\" first\n");
        return 2;
    }
    // A short recording latency keeps the card's speaker sink rendering in 2 ms blocks, the
    // resolution of the figures.
    parlen::sim::SpeakerRecorder recorder(16000, std::chrono::milliseconds(2));
    parlen::bench::require(recorder.start(), "parec");
    parlen::bench::require(recorder.waitForData(std::chrono::seconds(10)), "speaker monitor data");

    struct Mode {
        const char* name;
        bool queue_ahead;
    };
    for (const Mode& mode : {Mode{"queued_ahead", true}, Mode{"queued_on_completion", false}}) {
        // The module's per-task lines would swamp the figures.
        std::ostringstream swallowed;
        std::streambuf* console = std::cout.rdbuf(swallowed.rdbuf());
        auto playback = std::make_unique<parlen::audio::AudioPlaybackModule>("default", 16000, 1);
        std::atomic<int> done{0};
        std::atomic<bool> queue_next{false};
        playback->setPlaybackCompleteCallback([&](uint64_t, bool) {
            ++done;
            queue_next = true;
        });
        const size_t from = recorder.size();
        if (mode.queue_ahead) {
            for (int task = 0; task < TASKS; ++task) {
                playback->play(tone(task % 2 == 0 ? 500.0 : 800.0), parlen::common::PlaybackPriority::NORMAL);
            }
        } else {
            playback->play(tone(500.0), parlen::common::PlaybackPriority::NORMAL);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int queued = mode.queue_ahead ? TASKS : 1;
        while (done < TASKS && std::chrono::steady_clock::now() < deadline) {
            if (!mode.queue_ahead && queue_next.exchange(false) && queued < TASKS) {
                playback->play(tone(queued % 2 == 0 ? 500.0 : 800.0), parlen::common::PlaybackPriority::NORMAL);
                ++queued;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        playback.reset();
        std::cout.rdbuf(console);
        parlen::bench::require(done == TASKS, "all tasks completed");
        recorder.waitForSamples(recorder.size() + 8000, std::chrono::seconds(5));

        const parlen::bench::Summary gaps = parlen::bench::summarise(gapsMs(recorder.samples(), from));
        std::printf("playback_gap %s tasks=%d of 300 ms: silent gap at the speaker min %.1f ms, median %.1f ms, "
                    "p95 %.1f ms, max %.1f ms (card resolution 2 ms)\n",
                    mode.name, TASKS, gaps.min, gaps.median, gaps.p95, gaps.max);
    }
    return 0;
}
