// Turn-taking in the real parlen process, in the simulation, over many turns:
//   last answer sample at the speaker -> "speak_finish" at the backend, with and without the
//   backend's end marker;
//   the user's words starting N ms after the answer's last sample (N = 0, 100, 300) -> the share
//   of them the backend received;
//   the user's words starting with the wake-up (and 200 ms before it, as when the board reports
//   the wake word late) -> the share received, with "audio.preroll_ms" 0 and 300.
// Every sound is tagged with a tone of its own (answer 600 Hz, words after an answer 1000 Hz,
// words at a wake-up 800 Hz); the backend's uplink is decoded from Opus and the tone measured in
// it. N is the time the words are scheduled at, predicted from the answer's first sound at the
// speaker and its length; the microphone stream adds its own start (some 20 to 40 ms).
// Needs the virtual sound card in the environment (scripts/bench starts it).
//
// usage: bench_turn_taking [turns] [work_dir]

#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "audio_bench_support.h"
#include "downlink_messages.h"
#include "simulation.h"
#include "uplink_audio.h"

using namespace parlen::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double ANSWER_HZ = 600.0;
constexpr double AFTER_ANSWER_HZ = 1000.0;
constexpr double AT_WAKEUP_HZ = 800.0;
constexpr auto ANSWER_LENGTH = 1000ms;
constexpr auto WORDS_LENGTH = 1000ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Clock::time_point frameTime(const ReceivedFrame& frame) {
    return Clock::time_point(std::chrono::microseconds(frame.steady_us));
}

std::filesystem::path tone(const std::filesystem::path& dir, double hz, std::chrono::milliseconds length,
                           int rate = 16000) {
    const auto wav = dir / ("tone_" + std::to_string(static_cast<int>(hz)) + ".wav");
    parlen::bench::require(runProgram({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", wav.string(), "synth",
                                       std::to_string(length.count() / 1000.0), "sine", std::to_string(hz), "vol",
                                       "0.5"}),
                           "sox");
    return wav;
}

// Plays a WAV into the robot's microphone at `when`, on a thread of its own; join before leaving.
std::thread speakAt(Clock::time_point when, const std::filesystem::path& wav) {
    return std::thread([when, wav] {
        std::this_thread::sleep_until(when);
        runProgram({"paplay", "--device=parlen_mic", "--latency-msec=20", wav.string()});
    });
}

std::optional<size_t> lastSpeakFinish(const std::vector<ReceivedFrame>& frames) {
    for (size_t i = frames.size(); i-- > 0;) {
        if (!frames[i].binary && frames[i].text.find("\"speak_finish\"") != std::string::npos) return i;
    }
    return std::nullopt;
}

void report(const std::string& name, const std::vector<double>& values, const std::string& unit) {
    std::cout << std::left << std::setw(58) << name;
    if (values.empty()) {
        std::cout << "no samples\n";
        return;
    }
    const auto summary = parlen::bench::summarise(values);
    std::cout << std::right << std::fixed << std::setprecision(1) << "median " << std::setw(7) << summary.median << " "
              << unit << "   min " << std::setw(7) << summary.min << " " << unit << "   p95 " << std::setw(7)
              << summary.p95 << " " << unit << "   (n=" << values.size() << ")\n";
}

SimulationOptions optionsFor(const std::filesystem::path& work, int silence_sec) {
    SimulationOptions options;
    options.work_dir = work;
    options.parlen_executable = PARLEN_EXECUTABLE;
    options.log_level = "info";
    options.silence_timeout_sec = silence_sec;
    return options;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int turns = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::filesystem::path work =
        argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "parlen_bench_turn_taking";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);

    // At 24 kHz, as speech backends send: the service converts it, and its resampler holds back
    // the last few milliseconds of every piece until the next one or the answer's end.
    const auto answer_wav = tone(work, ANSWER_HZ, ANSWER_LENGTH, 24000);
    const auto answer_mp3 = work / "answer_tone.mp3";
    parlen::bench::require(runProgram({"lame", "--quiet", "-b", "32", answer_wav.string(), answer_mp3.string()}),
                           "lame");
    const auto after_answer = tone(work, AFTER_ANSWER_HZ, WORDS_LENGTH);
    const auto at_wakeup = tone(work, AT_WAKEUP_HZ, WORDS_LENGTH);
    std::map<std::string, std::vector<double>> figures;
    int failures = 0;

    // After an answer: one long multi-turn dialog.
    {
        Simulation sim(optionsFor(work / "answers", 60));
        std::string why;
        if (!sim.start(why)) {
            std::cerr << "bench_turn_taking: " << why << "\n";
            return 1;
        }
        sim.board().sendWakeup(140, 0);
        if (!sim.output().waitFor("-> LISTENING", 10s)) return 1;
        sim.waitForSpeakerSilence(300ms, 10s);  // the wake-up response
        struct Cell {
            bool marker;
            int n_ms;
        };
        // Without the marker first: once the link has sent one, an answer without it ends by the
        // answer-audio timeout, not by the idle time.
        for (const Cell cell : {Cell{false, 0}, Cell{true, 0}, Cell{true, 100}, Cell{true, 300}}) {
            const std::string marker = cell.marker ? "with end marker" : "without end marker";
            for (int turn = 0; turn < turns; ++turn) {
                const std::string session = "bench-turns";
                sim.backend().sendText(asrMessage("question", session));
                const size_t before = sim.speaker().size();
                const auto previous_finish = lastSpeakFinish(sim.backend().frames());
                sim.backend().sendMp3Answer(answer_mp3.string(), session);
                if (cell.marker) sim.backend().sendText(ttsMessage("stop", "", session));
                if (!sim.speaker().waitForSound(before, 10s)) {
                    ++failures;
                    continue;
                }
                const auto first_sound = Clock::now();
                const auto words_at = first_sound + ANSWER_LENGTH + std::chrono::milliseconds(cell.n_ms);
                std::thread words = speakAt(words_at, after_answer);
                const auto last_sound = sim.waitForSpeakerSilence(80ms, 10s);
                // Polled: the figure is the frame's own arrival time, not when it was seen here.
                bool finished = false;
                for (const auto deadline = Clock::now() + 10s; !finished && Clock::now() < deadline;) {
                    std::this_thread::sleep_for(20ms);
                    finished = lastSpeakFinish(sim.backend().frames()) != previous_finish;
                }
                words.join();
                std::this_thread::sleep_for(600ms);  // the last packets of the words reach the backend
                const auto frames = sim.backend().frames();
                const auto finish = lastSpeakFinish(frames);
                if (!finished || !finish || finish == previous_finish) {
                    ++failures;
                    continue;
                }
                if (cell.n_ms == 0) {
                    figures["last answer sample -> speak_finish, " + marker].push_back(
                        ms(frameTime(frames[*finish]) - last_sound));
                }
                std::vector<ReceivedFrame> after;
                for (size_t i = *finish + 1; i < frames.size(); ++i) {
                    if (frames[i].connection == frames[*finish].connection) after.push_back(frames[i]);
                }
                const auto heard = decodeUplink(after);
                figures["words " + std::to_string(cell.n_ms) + " ms after the answer, " + marker].push_back(
                    100.0 * toneMilliseconds(heard, AFTER_ANSWER_HZ) / static_cast<double>(WORDS_LENGTH.count()));
                figures["answer tone in the upload after the answer"].push_back(toneMilliseconds(heard, ANSWER_HZ));
            }
        }
        sim.stop(SIGTERM);
    }

    // At a wake-up: a dialog per wake-up, ended by a short silence.
    for (const int preroll : {0, 300}) {
        SimulationOptions options = optionsFor(work / ("preroll_" + std::to_string(preroll)), 1);
        options.settings["audio.preroll_ms"] = std::to_string(preroll);
        Simulation sim(options);
        std::string why;
        if (!sim.start(why)) {
            std::cerr << "bench_turn_taking: " << why << "\n";
            return 1;
        }
        size_t mark = 0;
        for (const int offset_ms : {0, -200}) {
            for (int turn = 0; turn < turns; ++turn) {
                const auto wake_at = Clock::now() + 300ms;
                std::thread words = speakAt(wake_at + std::chrono::milliseconds(offset_ms), at_wakeup);
                std::this_thread::sleep_until(wake_at);
                const size_t from = sim.backend().frames().size();
                sim.board().sendWakeup(140, 0);
                words.join();
                const auto idle = sim.output().waitFor("-> IDLE (reason: silence_timeout)", 20s, mark);
                if (!idle) {
                    ++failures;
                    continue;
                }
                mark = *idle + 1;
                const auto frames = sim.backend().frames();
                const std::vector<ReceivedFrame> uplink(frames.begin() + static_cast<std::ptrdiff_t>(from),
                                                        frames.end());
                figures["words " + std::string(offset_ms == 0 ? "from the wake-up" : "200 ms before the wake-up") +
                        ", pre-roll " + std::to_string(preroll) + " ms"]
                    .push_back(100.0 * toneMilliseconds(decodeUplink(uplink), AT_WAKEUP_HZ) /
                               static_cast<double>(WORDS_LENGTH.count()));
                sim.waitForSpeakerSilence(500ms, 15s);  // the silence and bye prompts
            }
        }
        sim.stop(SIGTERM);
    }

    std::cout << "\nTurn-taking figures over " << turns << " turns per line (" << failures << " failed turns)\n";
    for (const auto& [name, values] : figures) {
        const bool share = name.rfind("words", 0) == 0;
        report(name, values, share ? "%" : "ms");
    }
    return failures == 0 ? 0 : 1;
}
