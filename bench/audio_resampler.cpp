// The rate conversion that brings an answer (or a prompt) to the service's 16 kHz: its quality on
// test tones for the rates speech backends send, how late its output comes, and the CPU it takes
// per second of 24 kHz speech fed in the pieces an MP3 stream hands it (one frame, 1152 samples).

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/pcm_conversion.h"
#include "audio_bench_support.h"
#include "sound/conversion_figures.h"

namespace {

// Half of this rate is the 8 kHz limit that the result line spells out as text, so a change here
// needs that text changed too.
constexpr uint32_t OUT_RATE = 16000;
constexpr uint64_t MP3_FRAME = 1152;

// Converts the whole buffer in one call; with one channel on both sides, the sample count is also
// the frame count.
std::vector<int16_t> convertMono(const std::vector<int16_t>& source, uint32_t rate) {
    return parlen::audio::convertPcm(source.data(), source.size(), rate, 1, OUT_RATE, 1);
}

// CPU time of the calling thread alone: time spent preempted or asleep doesn't count, and neither
// does work done on another thread. Only the difference between two calls means anything.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main() {
    using parlen::audio::PcmConverter;
    namespace sim = parlen::sim;
    std::printf("resampler: speexdsp quality %d, to %u Hz mono; tones at -6 dBFS\n", parlen::audio::RESAMPLER_QUALITY,
                OUT_RATE);
    for (const uint32_t rate : {22050U, 24000U, 44100U, 48000U}) {
        const double sinad_1k = sim::sinadDb(convertMono(sim::roundedTone(1000, rate, rate), rate), 1000, OUT_RATE);
        const double sinad_3k = sim::sinadDb(convertMono(sim::roundedTone(3000, rate, rate), rate), 3000, OUT_RATE);
        // Starts far below the -150 dB mark for silence, so that the first tone measured replaces
        // it.
        double worst_alias = -1000.0;
        double worst_hz = 0.0;
        for (const double hz : sim::aboveNyquistTones(rate, OUT_RATE)) {
            // The 16 kHz output can't hold these tones, so whatever level is left is leakage
            // folded back: 9 kHz would appear at 7 kHz.
            const double level = sim::levelDb(convertMono(sim::roundedTone(hz, rate, rate / 2), rate));
            if (level > worst_alias) {
                worst_alias = level;
                worst_hz = hz;
            }
        }
        const double delay = sim::clickDelayMs(convertMono(sim::click(rate, 0.3), rate), OUT_RATE);
        // One converter serves all the pieces of this measurement, captured by reference, and each
        // rate gets a new one.
        PcmConverter converter(rate, 1, OUT_RATE, 1);
        const double held = sim::heldBackMs(
            [&](const int16_t* source, uint64_t frames, std::vector<int16_t>& out) {
                converter.convert(source, frames, out);
            },
            rate, OUT_RATE, MP3_FRAME);
        // Below -150 dB every sample came out 0.
        const std::string alias = worst_alias < -150.0 ? std::string("silent (every sample 0)")
                                                       : std::to_string(worst_alias).substr(0, 6) + " dB (at " +
                                                             std::to_string(static_cast<int>(worst_hz)) + " Hz)";
        std::printf("resampler %u Hz -> %u Hz: SINAD 1 kHz %.1f dB, 3 kHz %.1f dB; loudest tone above 8 kHz %s; "
                    "click delay %.2f ms; held back at most %.2f ms (pieces of %llu frames)\n",
                    rate, OUT_RATE, sinad_1k, sinad_3k, alias.c_str(), delay, held,
                    static_cast<unsigned long long>(MP3_FRAME));
    }

    // Only this second half needs the external speech programs; if they fail, the process exits
    // with status 1 after the tone figures have been printed.
    parlen::test::TempDir dir("parlen_bench_resampler");
    const std::vector<int16_t> speech =
        parlen::bench::wavSamples(parlen::bench::makeSpeechWav(dir.path(), "speech24k", 24000, 1));
    const double audio_seconds = static_cast<double>(speech.size()) / 24000.0;
    constexpr int RUNS = 20;
    std::vector<double> cpu_ms;
    std::vector<int16_t> out;
    for (int run = 0; run < RUNS; ++run) {
        // Clearing keeps the capacity, so later runs needn't grow the buffer again inside the
        // timed part.
        out.clear();
        // Built before the clock is read, so set-up cost stays out of the figure.
        PcmConverter converter(24000, 1, OUT_RATE, 1);
        const double start = threadCpuMs();
        for (uint64_t at = 0; at < speech.size(); at += MP3_FRAME) {
            // The last piece may be short: 2500 samples go in as 1152, 1152 and 196. Without the
            // minimum the read would pass the end.
            converter.convert(speech.data() + at, std::min<uint64_t>(MP3_FRAME, speech.size() - at), out);
        }
        // Ending the stream is part of the cost, so it comes before the second clock reading.
        converter.finish(out);
        cpu_ms.push_back((threadCpuMs() - start) / audio_seconds);
    }
    const parlen::bench::Summary cpu = parlen::bench::summarise(cpu_ms);
    // With 20 runs the p95 index is 20 * 95 / 100 = 19, the slowest run. Dividing by 10 turns ms
    // per 1000 ms of audio into percent: 5 ms is 0.5 %.
    std::printf("resampler 24000 Hz speech (%.2f s) -> %u Hz, runs=%d: CPU %.3f ms per audio second (median; "
                "p95 %.3f), %.3f %% of a core in real time\n",
                audio_seconds, OUT_RATE, RUNS, cpu.median, cpu.p95, cpu.median / 10.0);
    return 0;
}
