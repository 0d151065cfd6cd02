// End-to-end reaction times of the real parlen process in the simulation, over many turns:
//   wake-up frame written to the serial line -> first uplink audio frame at the backend
//   wake-up frame during an answer           -> playback silent at the speaker
//   first answer MP3 frame sent              -> its sound at the speaker
//   last answer audio heard                  -> "speak_finish" at the backend
// and parlen's CPU share and resident memory while it listens. Prints median and 95th percentile.
// Needs the virtual sound card in the environment (scripts/bench starts it).
//
// usage: bench_dialog [turns] [work_dir]

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "audio_bench_support.h"
#include "simulation.h"

using namespace parlen::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Clock::time_point frameTime(const ReceivedFrame& frame) {
    return Clock::time_point(std::chrono::microseconds(frame.steady_us));
}

void report(const std::string& name, const std::vector<double>& values, const std::string& unit) {
    if (values.empty()) {
        std::cout << std::left << std::setw(48) << name << "no samples\n";
        return;
    }
    const parlen::bench::Summary summary = parlen::bench::summarise(values);
    std::cout << std::left << std::setw(48) << name << std::right << std::fixed << std::setprecision(1)
              << "median " << std::setw(8) << summary.median << " " << unit << "   p95 " << std::setw(8) << summary.p95
              << " " << unit << "   (n=" << values.size() << ")\n";
}

// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) { stime = std::stol(field); break; }
    }
    return utime + stime;
}

double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int turns = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::filesystem::path work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "parlen_bench_dialog";
    std::filesystem::remove_all(work);

    SimulationOptions options;
    options.work_dir = work;
    options.parlen_executable = PARLEN_EXECUTABLE;
    options.log_level = "info";
    Simulation sim(options);
    std::string why;
    if (!sim.start(why)) {
        std::cerr << "bench_dialog: " << why << "\n";
        return 1;
    }
    auto& out = sim.output();
    std::map<std::string, std::vector<double>> figures;
    size_t mark = 0;  // the next output line a turn may match
    int failures = 0;

    // One turn from idle: wake-up, an answer, CPU and memory while listening, an answer cut short
    // by a new wake-up. False when the dialog did not go as expected.
    auto runTurn = [&](const std::string& session) {
        // Wake-up -> first uplink audio frame.
        sim.backend().clearFrames();
        const auto woken = Clock::now();
        sim.board().sendWakeup(140, 0);
        auto uplinkAudio = [&](const ReceivedFrame& f) { return f.binary && frameTime(f) >= woken; };
        if (sim.backend().waitForFrame(uplinkAudio, 10s)) {
            for (const auto& frame : sim.backend().frames()) {
                if (uplinkAudio(frame)) {
                    figures["wake-up -> first uplink audio frame"].push_back(ms(frameTime(frame) - woken));
                    break;
                }
            }
        }
        auto line = out.waitFor("-> LISTENING", 10s, mark);
        if (!line) return false;
        mark = *line + 1;
        sim.waitForSpeakerSilence(300ms, 10s);  // the wake-up response

        // First MP3 frame sent -> sound; last sound -> "speak_finish".
        sim.backend().sendText(R"({"type":"asr","text":"hello","session_id":")" + session + "\"}");
        const size_t before = sim.speaker().size();
        const auto sent = Clock::now();
        sim.backend().sendMp3Answer(Simulation::answerFile("answer_hello").string(), session);
        if (sim.speaker().waitForSound(before, 10s)) {
            figures["first answer frame sent -> sound at speaker"].push_back(ms(Clock::now() - sent));
        }
        const auto last_sound = sim.waitForSpeakerSilence(300ms, 20s);
        if (sim.backend().waitForFrame([](const ReceivedFrame& f) {
                return !f.binary && f.text.find("speak_finish") != std::string::npos;
            }, 10s)) {
            for (const auto& frame : sim.backend().frames()) {
                if (!frame.binary && frame.text.find("speak_finish") != std::string::npos) {
                    figures["last answer audio heard -> speak_finish"].push_back(ms(frameTime(frame) - last_sound));
                }
            }
        }
        line = out.waitFor("PLAYING_TTS -> LISTENING", 10s, mark);
        if (!line) return false;
        mark = *line + 1;

        // CPU and memory while listening.
        const pid_t pid = sim.parlenPid();
        const long ticks_before = cpuTicks(pid);
        const auto cpu_from = Clock::now();
        std::this_thread::sleep_for(1s);
        const double seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
        figures["CPU share while listening"].push_back(100.0 * (cpuTicks(pid) - ticks_before) /
                                                       static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds);
        figures["resident memory while listening"].push_back(residentMiB(pid));

        // Wake-up during an answer -> silence at the speaker.
        sim.backend().sendText(R"({"type":"asr","text":"more","session_id":")" + session + "\"}");
        const size_t long_before = sim.speaker().size();
        sim.backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), session);
        if (sim.speaker().waitForSound(long_before, 10s)) {
            std::this_thread::sleep_for(500ms);
            const auto interrupt = Clock::now();
            sim.board().sendWakeup(140, 0);
            const auto silent = sim.waitForSpeakerSilence(100ms, 10s);
            figures["wake-up during an answer -> speaker silent"].push_back(ms(silent - interrupt));
        }
        line = out.waitFor("AWAKENED -> LISTENING", 10s, mark);
        if (!line) return false;
        mark = *line + 1;
        return true;
    };

    for (int turn = 0; turn < turns; ++turn) {
        const bool ok = runTurn("bench-" + std::to_string(turn));
        // Silence ends the dialog, so that the next turn wakes the robot from idle.
        const auto idle = out.waitFor("-> IDLE (reason: silence_timeout)", 30s, mark);
        if (idle) mark = *idle + 1;
        sim.waitForSpeakerSilence(700ms, 15s);  // the silence and bye prompts
        if (!ok || !idle) ++failures;
    }
    sim.stop(SIGTERM);

    std::cout << "\nEnd-to-end dialog figures over " << turns << " turns (" << failures << " failed turns)\n";
    for (const char* name : {"wake-up -> first uplink audio frame", "wake-up during an answer -> speaker silent",
                             "first answer frame sent -> sound at speaker", "last answer audio heard -> speak_finish"}) {
        report(name, figures[name], "ms");
    }
    report("CPU share while listening", figures["CPU share while listening"], "%");
    report("resident memory while listening", figures["resident memory while listening"], "MiB");
    return failures == 0 ? 0 : 1;
}
