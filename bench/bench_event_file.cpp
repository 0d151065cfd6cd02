// What a dialog event costs the dialog's executor when events.file is set: the time of one call of
// the state sink and of the answer sink (formatting the line and its write(2) to the file), over
// many calls, on a file in the system's temporary directory and on one in the current directory.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/event_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1)))];
}

void measure(const std::filesystem::path& path) {
    parlen::service::DialogModules modules;
    if (!parlen::service::addEventFile(modules, path.string())) {
        std::printf("events file %s: cannot be opened\n", path.c_str());
        return;
    }
    constexpr int CALLS = 20000;
    std::vector<double> state_us, answer_us;
    state_us.reserve(CALLS);
    answer_us.reserve(CALLS);
    parlen::service::TurnRecord record;
    record.reason = "tts_stream_complete";
    record.audio = true;
    record.wake_to_uplink_ms = 12;
    record.final_asr_to_audio_ms = 850;
    record.audio_to_speaking_ms = 0;
    record.last_sample_to_finish_ms = 41;
    const parlen::service::StateRecord change{parlen::common::DialogState::PLAYING_TTS,
                                              parlen::common::DialogState::LISTENING, "tts_stream_complete"};
    for (int i = 0; i < CALLS; ++i) {
        auto start = Clock::now();
        modules.state_record_sink(change);
        auto end = Clock::now();
        state_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        start = Clock::now();
        modules.turn_record_sink(record);
        end = Clock::now();
        answer_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    const auto size = std::filesystem::file_size(path);
    std::printf("events file %s: %d state and %d answer lines, %.0f bytes a line\n", path.c_str(), CALLS, CALLS,
                static_cast<double>(size) / (2.0 * CALLS));
    for (const auto& [name, values] : {std::pair{"state", &state_us}, std::pair{"answer", &answer_us}}) {
        std::printf("  %-6s line: median %.1f us, p99 %.1f us, max %.1f us\n", name, percentile(*values, 0.5),
                    percentile(*values, 0.99), percentile(*values, 1.0));
    }
}

}  // namespace

int main() {
    const std::string name = "parlen_bench_events_" + std::to_string(::getpid()) + ".jsonl";
    for (const auto& dir : {std::filesystem::temp_directory_path(), std::filesystem::current_path()}) {
        const auto path = dir / name;
        measure(path);
        std::filesystem::remove(path);
    }
    return 0;
}
