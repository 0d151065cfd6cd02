// MP3 decoding of synthesised speech and its conversion to the service's 16 kHz mono, as the
// cloud message handler does for every answer frame: time per second of audio.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/processor_module.h"
#include "audio_bench_support.h"

// Times two paths over the same MP3 bytes for three combinations of rate and channels: the bare
// decoder, and the processor's decode, which also converts. Each material goes from speech WAV
// through lame to bytes in memory before timing starts, so file access stays out of the figures.
// Both timings are summarised and divided by the clip's length, which makes clips of different
// formats comparable.
int main() {
    using Clock = std::chrono::steady_clock;
    constexpr int RUNS = 30;

    parlen::test::TempDir dir("parlen_bench");
    parlen::audio::AudioProcessorModule processor(16000, 1, 24000, 10);
    parlen::bench::require(processor.initialize(), "processor initialisation");

    struct Material {
        const char* name;
        uint32_t rate;
        uint32_t channels;
    };
    for (const Material& m : {Material{"24kHz_mono", 24000, 1}, Material{"16kHz_mono", 16000, 1},
                              Material{"44.1kHz_stereo", 44100, 2}}) {
        const std::filesystem::path wav = parlen::bench::makeSpeechWav(dir.path(), m.name, m.rate, m.channels);
        const std::filesystem::path mp3 = dir.path() / (std::string(m.name) + ".mp3");
        parlen::bench::require(parlen::sim::runProgram({"lame", "--quiet", "-b", "48", wav.string(), mp3.string()}),
                               "lame");
        const std::vector<uint8_t> data = parlen::sim::readFileBytes(mp3);

        parlen::audio::Mp3Audio native;
        parlen::bench::require(parlen::audio::decodeMp3(data, native), "MP3 decoding");
        // Samples count every channel, so dividing by the channel count gives frames: 88200 stereo
        // samples at 44100 Hz are 44100 frames, or 1 second. This untimed decode supplies the
        // length.
        const double audio_seconds =
            static_cast<double>(native.samples.size() / native.channels) / static_cast<double>(native.sample_rate);

        std::vector<double> decode_ms;
        std::vector<double> total_ms;
        std::vector<int16_t> pcm;
        // The "MP3 resampling" line of every call would swamp the figures.
        std::ostringstream swallowed;
        // Only std::cout is diverted; require reports on stderr and the results use printf, so
        // both still appear.
        std::streambuf* console = std::cout.rdbuf(swallowed.rdbuf());
        for (int run = 0; run < RUNS; ++run) {
            auto start = Clock::now();
            parlen::bench::require(parlen::audio::decodeMp3(data, native), "MP3 decoding");
            decode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            // Starts again from the MP3 bytes, so this time already includes decoding and must not
            // be added to decode_ms.
            parlen::bench::require(processor.decode(data, pcm, "mp3"), "decode");
            total_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // Must come before the end of this iteration, when swallowed is destroyed and std::cout
        // would be left with a dangling buffer.
        std::cout.rdbuf(console);
        const parlen::bench::Summary decode = parlen::bench::summarise(decode_ms);
        const parlen::bench::Summary total = parlen::bench::summarise(total_ms);
        std::printf("mp3_decode %s (%.2f s of audio, %zu bytes) runs=%d: decoding %.2f ms per audio second; "
                    "decoding and conversion to 16kHz mono %.2f ms per audio second (median; p95 %.2f); "
                    "%.0fx real time\n",
                    m.name, audio_seconds, data.size(), RUNS, decode.median / audio_seconds,
                    total.median / audio_seconds, total.p95 / audio_seconds,
                    audio_seconds * 1000.0 / total.median);
    }
    return 0;
}
