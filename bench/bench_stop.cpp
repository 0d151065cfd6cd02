// Stopping the robot in the real parlen process, in the simulation, over several rounds, each
// with a parlen of its own and a ten-second walk under way:
//   a "stop" control text sent -> the emergency stop in the robot journal;
//   SIGTERM sent -> the emergency stop in the robot journal, and -> the process's exit.
// Then the process alone on a sound server that hangs (ALSA's "default" a device whose open never
// returns), SIGTERM sent during start-up and once it has started -> the process's exit; the
// capture thread is stuck in snd_pcm_open throughout.
// Tests hold these only to bounds a loaded machine under a sanitizer keeps; the figures are here.
// Needs the virtual sound card in the environment (scripts/bench starts it).
//
// usage: bench_stop [rounds] [work_dir]

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "audio_bench_support.h"
#include "simulation.h"

using namespace parlen::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* STOP_TEXT = "\"stop\" -> emergency stop in the journal";
constexpr const char* SIGTERM_STOP = "SIGTERM -> emergency stop in the journal";
constexpr const char* SIGTERM_EXIT = "SIGTERM -> parlen exited";
constexpr const char* HUNG_STARTING = "hung server, SIGTERM in start-up -> exit";
constexpr const char* HUNG_STARTED = "hung server, SIGTERM once started -> exit";

double monoMs(Clock::time_point at) { return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count(); }

// The journal's time (steady clock, ms) of the first emergency stop after `after_ms`.
std::optional<double> emergencyStopAfter(const RobotJournal& journal, double after_ms) {
    for (const auto& entry : journal.calls("Sport::emergencyStop")) {
        const double at = entry.value("mono_ms", 0.0);
        if (at >= after_ms) return at;
    }
    return std::nullopt;
}

// Wakes the robot and starts a ten-second walk; true once it walks.
bool startWalk(Simulation& sim, size_t& mark, std::string& why) {
    const size_t moves_before = sim.journal().calls("Sport::move").size();
    sim.board().sendWakeup(90, 0);
    const auto listening = sim.output().waitFor("-> LISTENING", 20s, mark);
    if (!listening) {
        why = "the wake-up did not lead to LISTENING";
        return false;
    }
    mark = *listening + 1;
    sim.backend().sendText(R"({"type":"control","value":"forward,10"})");
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const auto moves = sim.journal().calls("Sport::move");
        if (moves.size() > moves_before + 2 && moves.back()["args"].value("x", 0.0) == 1.0) return true;
        std::this_thread::sleep_for(5ms);
    }
    why = "the robot did not walk";
    return false;
}

// One parlen on a hung sound server, signalled once its standard output shows `signal_at`: the
// time from SIGTERM to its exit, or nothing (with `why`) when it did not end with status 15.
std::optional<double> hungServerExit(const std::filesystem::path& dir, const std::string& signal_at,
                                     std::string& why) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "config");
    const std::filesystem::path fifo = dir / "microphone.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        why = "mkfifo failed";
        return std::nullopt;
    }
    std::ofstream(dir / "asound.conf") << "pcm.!default {\n  type file\n  slave.pcm { type null }\n"
                                       << "  file \"/dev/null\"\n  infile \"" << fifo.string()
                                       << "\"\n  format \"raw\"\n}\n";
    std::ofstream(dir / "config" / "bench.yaml") << "logging:\n  console: true\nmonitoring:\n  enabled: false\n";
    parlen::test::ChildProcess parlen({PARLEN_EXECUTABLE, "../config/bench.yaml"}, dir / "bin",
                                      {{"ALSA_CONFIG_PATH", (dir / "asound.conf").string()},
                                       {"OMBRIX_DEVICE", (dir / "no-board").string()}});
    for (const auto deadline = Clock::now() + 60s; parlen.out().find(signal_at) == std::string::npos;) {
        if (Clock::now() >= deadline || !parlen.running()) {
            why = "parlen never wrote \"" + signal_at + "\"";
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (signal_at == "Parlen started successfully") {
        std::this_thread::sleep_for(500ms);  // the capture thread is well inside its open
    }
    const auto signalled = Clock::now();
    parlen.signal(SIGTERM);
    const int status = parlen.wait(30s);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    if (status != 15) {
        why = "exit status " + std::to_string(status) + " after SIGTERM on a hung sound server";
        return std::nullopt;
    }
    return took;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::filesystem::path work =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "parlen_bench_stop";
    std::map<std::string, std::vector<double>> figures;
    int failures = 0;

    for (int round = 0; round < rounds; ++round) {
        const auto dir = work / ("round_" + std::to_string(round));
        std::filesystem::remove_all(dir);
        SimulationOptions options;
        options.work_dir = dir;
        options.parlen_executable = PARLEN_EXECUTABLE;
        options.log_level = "info";
        options.silence_timeout_sec = 60;
        Simulation sim(std::move(options));
        std::string why;
        auto failed = [&] {
            std::cout << "round " << round << ": FAILED, " << why << "\n";
            ++failures;
        };
        if (!sim.start(why)) {
            failed();
            continue;
        }
        size_t mark = 0;
        if (!startWalk(sim, mark, why)) {
            failed();
            continue;
        }
        const double stop_sent = monoMs(Clock::now());
        sim.backend().sendText(R"({"type":"control","value":"stop"})");
        std::optional<double> stopped;
        for (const auto deadline = Clock::now() + 10s; !stopped && Clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
            stopped = emergencyStopAfter(sim.journal(), stop_sent);
        }
        if (!stopped) {
            why = "no emergency stop after \"stop\"";
            failed();
            continue;
        }
        figures[STOP_TEXT].push_back(*stopped - stop_sent);

        if (!startWalk(sim, mark, why)) {
            failed();
            continue;
        }
        const auto signalled = Clock::now();
        const int status = sim.stop(SIGTERM, 30s);
        const auto exited = Clock::now();
        if (status != 15) {
            why = "exit status " + std::to_string(status) + " after SIGTERM";
            failed();
            continue;
        }
        figures[SIGTERM_EXIT].push_back(std::chrono::duration<double, std::milli>(exited - signalled).count());
        if (const auto at = emergencyStopAfter(sim.journal(), monoMs(signalled))) {
            figures[SIGTERM_STOP].push_back(*at - monoMs(signalled));
        }
    }

    for (int round = 0; round < rounds; ++round) {
        for (const auto& [name, signal_at] : {std::pair{HUNG_STARTING, "About to call g_controller->start()"},
                                              std::pair{HUNG_STARTED, "Parlen started successfully"}}) {
            std::string why;
            const auto took = hungServerExit(work / ("hung_" + std::to_string(round)), signal_at, why);
            if (!took) {
                std::cout << "round " << round << ": FAILED, " << why << "\n";
                ++failures;
                continue;
            }
            figures[name].push_back(*took);
        }
    }

    std::cout << "\nStopping figures over " << rounds << " rounds (" << failures << " failed rounds)\n";
    for (const char* name : {STOP_TEXT, SIGTERM_STOP, SIGTERM_EXIT, HUNG_STARTING, HUNG_STARTED}) {
        parlen::bench::printMedianP95Max(name, figures[name], 44);
    }
    return failures == 0 ? 0 : 1;
}
