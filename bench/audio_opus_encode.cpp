// Opus encoding of one 60 ms capture packet (960 frames at 16 kHz mono), as the upload path does
// for every packet: time per packet and its real-time factor.

#include <chrono>
#include <cstdio>
#include <vector>

#include "audio/processor_module.h"
#include "audio_bench_support.h"

// Cuts 960-sample packets from one synthesised speech clip and times the encoding of each, first
// at complexity 10 and then at 5. Both passes step through the same packets in the same order with
// a fresh processor, so their figures differ by the setting and not by the material.
int main() {
    using Clock = std::chrono::steady_clock;
    constexpr size_t PACKET = 960;
    constexpr double PACKET_MS = 60.0;
    constexpr int RUNS = 2000;

    parlen::test::TempDir dir("parlen_bench");
    const std::vector<int16_t> speech =
        parlen::bench::wavSamples(parlen::bench::makeSpeechWav(dir.path(), "speech16k", 16000, 1));
    // Also keeps the unsigned subtraction in the offset below from wrapping.
    parlen::bench::require(speech.size() >= 10 * PACKET, "speech too short");

    for (int complexity : {10, 5}) {
        parlen::audio::AudioProcessorModule processor(16000, 1, 24000, complexity);
        parlen::bench::require(processor.initialize(), "Opus initialisation");
        std::vector<double> times_ms;
        size_t bytes = 0;
        std::vector<uint8_t> encoded;
        for (int run = 0; run < RUNS; ++run) {
            // The modulus keeps a whole packet inside the clip: with 9600 samples, run 9 starts at
            // 8640 and ends exactly at 9600, and run 10 wraps to 959.
            const size_t offset = (static_cast<size_t>(run) * PACKET) % (speech.size() - PACKET + 1);
            // Copied before the clock starts, so only the encode call is timed.
            const std::vector<int16_t> packet(speech.begin() + static_cast<std::ptrdiff_t>(offset),
                                              speech.begin() + static_cast<std::ptrdiff_t>(offset + PACKET));
            const auto start = Clock::now();
            parlen::bench::require(processor.encode(packet, encoded), "encode");
            times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            bytes += encoded.size();
        }
        const parlen::bench::Summary s = parlen::bench::summarise(times_ms);
        std::printf("opus_encode_60ms complexity=%d bitrate=24000 runs=%d: median %.3f ms, p95 %.3f ms, max %.3f ms; "
                    "real-time factor median %.4f, p95 %.4f; mean packet %zu bytes\n",
                    complexity, RUNS, s.median, s.p95, s.max, s.median / PACKET_MS, s.p95 / PACKET_MS,
                    bytes / RUNS);
    }
    return 0;
}
