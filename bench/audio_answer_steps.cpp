// How long one step of the dialog's executor decodes when the backend sends a 4 MiB MP3 message
// (about 17 minutes of 24 kHz speech at 32 kbit/s, the largest message the link takes): decoded
// whole in one call, as an unbounded decoder does, and a bounded number of frames per step, as
// the service decodes answers. A wake-up that arrives meanwhile waits for at most one step.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/mp3_stream.h"
#include "audio_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    constexpr size_t MESSAGE_BYTES = 4 * 1024 * 1024;
    parlen::test::TempDir dir("parlen_bench_steps");
    const std::string wav = (dir.path() / "long.wav").string();
    const std::string mp3 = (dir.path() / "long.mp3").string();
    parlen::bench::require(parlen::sim::runProgram({"sox", "-n", "-r", "24000", "-c", "1", "-b", "16", wav, "synth",
                                                    "1100", "sine", "300-3000", "vol", "0.5"}),
                           "sox");
    parlen::bench::require(parlen::sim::runProgram({"lame", "--quiet", "-t", "-b", "32", wav, mp3}), "lame");
    std::vector<uint8_t> message = parlen::sim::readFileBytes(mp3);
    message.resize(std::min(message.size(), MESSAGE_BYTES));

    // The "MP3 resampling" line would swamp the figures.
    std::ostringstream swallowed;
    std::streambuf* console = std::cout.rdbuf(swallowed.rdbuf());
    std::vector<int16_t> pcm;

    parlen::audio::Mp3Stream whole(16000, 1);
    auto start = Clock::now();
    whole.feed(message, pcm);
    const double whole_ms = msSince(start);
    const double audio_seconds = static_cast<double>(pcm.size()) / 16000.0;

    for (const size_t budget : {25, 50, 100}) {
        parlen::audio::Mp3Stream stream(16000, 1);
        stream.setFrameBudget(budget);
        std::vector<double> steps;
        start = Clock::now();
        stream.feed(message, pcm);
        steps.push_back(msSince(start));
        while (stream.hasMore()) {
            start = Clock::now();
            stream.resume(pcm);
            steps.push_back(msSince(start));
        }
        const parlen::bench::Summary summary = parlen::bench::summarise(steps);
        std::printf("answer_steps %zu bytes (%.0f s of audio): one call %.0f ms; %zu frames a step: %zu steps, "
                    "longest %.2f ms (median %.2f, p95 %.2f)\n",
                    message.size(), audio_seconds, whole_ms, budget, steps.size(), summary.max, summary.median,
                    summary.p95);
    }
    std::cout.rdbuf(console);
    return 0;
}
