// End-to-end reaction times of the real parlen process in the simulation, over many turns:
//   wake-up from idle          -> first uplink audio frame at the backend
//   wake-up during an answer   -> the answer silent at the speaker
//   wake-up during an answer   -> first uplink audio frame at the backend
//   first answer MP3 frame sent -> the answer heard at the speaker
//   end of the answer heard    -> "speak_finish" at the backend
// and parlen's CPU share and resident memory while it listens. Prints median and 95th percentile.
// Needs the virtual sound card in the environment (scripts/bench starts it).
//
// How the speaker is read: the answers are steady tones made here (ANSWER_HZ), while the robot's
// prompts are speech. The recording of the speaker sink's monitor is cut into 10 ms windows and a
// Goertzel bin at ANSWER_HZ gives the tone's amplitude in each, so a window holds the answer, other
// sound (the wake-up prompt that follows an interruption) or silence. Before the turns the
// detector is checked against the answer file and every prompt file, so that a prompt can never
// pass for the answer. "Answer silent" is the end of the last window after the wake-up that still
// holds the tone (resolution 10 ms); should the tone come back after a gap, the figure takes the
// later end and the turn says so.
//
// How times meet: positions in the recording advance with the card's clock, 16 samples a
// millisecond. An anchor pairs the recording's length with the steady clock the moment a block of
// samples arrives; the wake-up is written right after an anchor, and recording positions become
// times relative to it. The monitor delivers what was rendered a little earlier (blocks of
// 10 ms), so speaker figures are upper bounds by that delay. Uplink frames carry the backend's own
// steady-clock arrival time and the connection they came on: a turn's first uplink frame is the
// first audio frame after the wake-up on the connection that was open at the wake-up, and it
// counts only when the uplink was quiet before the wake-up (else it would belong to the previous
// listening).
//
// usage: bench_dialog [-v] [turns] [work_dir]      -v prints every turn's raw values

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "audio_bench_support.h"
#include "simulation.h"
#include "speaker_tones.h"

using namespace parlen::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double ANSWER_HZ = 3000.0;         // far above the prompts' voice: they stay under 400 there
constexpr double ANSWER_AMPLITUDE = 12000.0;
constexpr double TONE_PRESENT = ANSWER_AMPLITUDE / 4;  // a window holds the answer from here
constexpr double OTHER_SOUND = 300.0;        // RMS of other sound that counts as a prompt
constexpr uint32_t ANSWER_RATE = 16000;
constexpr double SHORT_ANSWER_S = 1.5;
constexpr double LONG_ANSWER_S = 8.0;         // longer than any barge-in turn needs

const char* const IDLE_UPLINK = "wake-up from idle -> first uplink frame";
const char* const BARGE_IN_SILENT = "wake-up during an answer -> answer silent";
const char* const BARGE_IN_UPLINK = "wake-up during an answer -> first uplink frame";
const char* const ANSWER_HEARD = "first answer frame sent -> answer heard";
const char* const SPEAK_FINISH = "end of answer heard -> speak_finish";
const char* const HOLES = "holes of 1 ms or more in a 1.5 s answer";
const char* const CPU = "CPU share while listening";
const char* const MEMORY = "resident memory while listening";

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

// A recording position and the steady time it was reached.
struct Anchor {
    size_t position = 0;
    Clock::time_point time;
};

// Taken as a new block of samples arrives, so that the position is as fresh as it gets.
Anchor anchorNow(SpeakerRecorder& speaker) {
    speaker.waitForSamples(speaker.size() + 1, 1s);
    return {speaker.size(), Clock::now()};
}

// The first uplink audio frame after `woken` on `connection`; nullopt when none came in time or
// when the uplink was not quiet for `quiet` before the wake-up.
struct UplinkFrame {
    double after_ms = 0.0;
    double quiet_ms = 0.0;  // since the previous uplink frame (any connection); -1: none before
    int burst = 0;          // frames that arrived within 20 ms of the first: sent from a backlog
};

std::string describe(const UplinkFrame& frame) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "+" << frame.after_ms << " ms (";
    if (frame.quiet_ms < 0) {
        text << "no uplink before";
    } else {
        text << "quiet " << frame.quiet_ms << " ms before";
    }
    text << ", " << frame.burst << " frame(s) within 20 ms)";
    return text.str();
}

std::optional<UplinkFrame> firstUplinkFrame(CloudBackend& backend, Clock::time_point woken, int connection,
                                            Clock::duration quiet, std::string& why) {
    auto ours = [&](const ReceivedFrame& f) {
        return f.binary && f.connection == connection && frameTime(f) >= woken;
    };
    if (!backend.waitForFrame(ours, 10s)) {
        why = "no uplink frame on connection " + std::to_string(connection);
        return std::nullopt;
    }
    UplinkFrame found;
    std::optional<Clock::time_point> previous, first;
    for (const auto& frame : backend.frames()) {
        if (!frame.binary) continue;
        if (frameTime(frame) < woken) previous = frameTime(frame);
        if (!first && ours(frame)) first = frameTime(frame);
        if (first && ours(frame) && frameTime(frame) - *first <= 20ms) ++found.burst;
    }
    found.after_ms = ms(*first - woken);
    found.quiet_ms = previous ? ms(woken - *previous) : -1.0;
    if (previous && woken - *previous < quiet) {
        why = "uplink was not quiet before the wake-up: " + describe(found);
        return std::nullopt;
    }
    return found;
}

// Runs of at least `run` exact zeros strictly inside samples[0, end): holes in a sound that
// should be continuous.
int holesIn(const std::vector<int16_t>& samples, size_t end, size_t run) {
    int holes = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < std::min(end, samples.size()); ++i) {
        if (samples[i] == 0) {
            ++zeros;
            continue;
        }
        holes += zeros >= run ? 1 : 0;
        zeros = 0;
    }
    return holes;
}

// The wall-clock time parlen stamped on one of its log lines ("[2026-12-16 19:26:53.024] ...").
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& line) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

struct Options {
    int turns = 20;
    std::filesystem::path work = std::filesystem::temp_directory_path() / "parlen_bench_dialog";
    bool verbose = false;
};

Options parseArguments(int argc, char* argv[]) {
    Options options;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) {
            options.verbose = true;
        } else if (positional++ == 0) {
            options.turns = std::max(1, std::atoi(argv[i]));
        } else {
            options.work = argv[i];
        }
    }
    return options;
}

// Refuses to run when the detector would take a prompt for the answer or miss the answer itself.
void checkDetector(const std::filesystem::path& answer_mp3, size_t window) {
    const auto answer = parlen::bench::decodeMp3(answer_mp3);
    const auto answer_windows = parlen::bench::windowSounds(answer, 0, window, ANSWER_HZ, ANSWER_RATE);
    size_t with_tone = 0;
    for (const auto& sound : answer_windows) with_tone += sound.tone >= TONE_PRESENT ? 1 : 0;
    // The encoder's start-up delay and the ramps leave a few windows at the ends.
    parlen::bench::require(with_tone + 10 >= answer_windows.size(), "the answer tone is found in its own file");
    for (const char* prompt : {"prompt_wakeup", "prompt_silence", "prompt_bye", "prompt_command"}) {
        const auto samples = parlen::bench::wavSamples(Simulation::speechFile(prompt));
        double loudest = 0.0;
        for (const auto& sound : parlen::bench::windowSounds(samples, 0, window, ANSWER_HZ, ANSWER_RATE)) {
            loudest = std::max(loudest, sound.tone);
        }
        parlen::bench::require(loudest < TONE_PRESENT / 2, "no prompt holds the answer tone");
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const Options options = parseArguments(argc, argv);
    std::filesystem::remove_all(options.work);
    std::filesystem::create_directories(options.work / "answers");
    const auto short_answer = options.work / "answers" / "tone_short.mp3";
    const auto long_answer = options.work / "answers" / "tone_long.mp3";
    parlen::bench::makeToneMp3(short_answer, ANSWER_HZ, ANSWER_AMPLITUDE, SHORT_ANSWER_S, ANSWER_RATE);
    parlen::bench::makeToneMp3(long_answer, ANSWER_HZ, ANSWER_AMPLITUDE, LONG_ANSWER_S, ANSWER_RATE);
    checkDetector(short_answer, ANSWER_RATE / 100);

    SimulationOptions sim_options;
    sim_options.work_dir = options.work / "sim";
    sim_options.parlen_executable = PARLEN_EXECUTABLE;
    sim_options.log_level = "info";
    Simulation sim(sim_options);
    std::string why;
    if (!sim.start(why)) {
        std::cerr << "bench_dialog: " << why << "\n";
        return 1;
    }
    auto& out = sim.output();
    auto& speaker = sim.speaker();
    const uint32_t rate = speaker.sampleRate();
    const size_t window = rate / 100;
    auto toMs = [&](double samples) { return samples * 1000.0 / rate; };
    auto atPosition = [&](const Anchor& anchor, size_t position) {
        const double after = toMs(static_cast<double>(position) - static_cast<double>(anchor.position));
        return anchor.time + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(after));
    };
    auto hasTone = [](const parlen::bench::WindowSound& s) { return s.tone >= TONE_PRESENT; };
    auto hasOther = [](const parlen::bench::WindowSound& s) { return s.tone < TONE_PRESENT && s.rest >= OTHER_SOUND; };

    std::map<std::string, std::vector<double>> figures;
    size_t mark = 0;  // the next output line a turn may match
    int failures = 0;

    // One turn from idle: wake-up, a short answer, CPU and memory while listening, a long answer
    // cut short by a new wake-up. False, with `failure` set, when the dialog did not go as expected.
    auto runTurn = [&](const std::string& session, std::ostringstream& raw, std::string& failure) {
        auto fail = [&](const char* what) {
            failure = what;
            return false;
        };
        const int connection = sim.backend().openedConnections().empty() ? 0 : sim.backend().openedConnections().back();
        const auto woken = Clock::now();
        sim.board().sendWakeup(140, 0);
        if (const auto uplink = firstUplinkFrame(sim.backend(), woken, connection, 1s, why)) {
            figures[IDLE_UPLINK].push_back(uplink->after_ms);
            raw << "  idle wake-up: uplink " << describe(*uplink) << " on connection " << connection << "\n";
        } else {
            raw << "  idle wake-up: " << why << "\n";
        }
        auto line = out.waitFor("-> LISTENING", 10s, mark);
        if (!line) return fail("no LISTENING after the wake-up");
        mark = *line + 1;
        // The wake-up prompt; it pauses for about 300 ms after its first word.
        sim.waitForSpeakerSilence(600ms, 10s);

        // The short answer: first frame sent -> heard; end heard -> "speak_finish".
        sim.backend().sendText(R"({"type":"asr","text":"hello","session_id":")" + session + "\"}");
        const Anchor sent = anchorNow(speaker);
        sim.backend().sendMp3Answer(short_answer.string(), session);
        const auto heard = speaker.waitForSound(sent.position, 10s);
        if (!heard) return fail("the short answer was not heard");
        line = out.waitFor("PLAYING_TTS -> LISTENING", 10s, mark);
        if (!line) return fail("no LISTENING after the short answer");
        mark = *line + 1;
        const auto answer = speaker.samplesFrom(*heard);
        const auto answer_windows = parlen::bench::windowSounds(answer, 0, window, ANSWER_HZ, rate);
        size_t last_tone = answer_windows.size();
        for (size_t j = 0; j < answer_windows.size(); ++j) {
            if (hasTone(answer_windows[j])) last_tone = j;
        }
        if (answer_windows.empty() || !hasTone(answer_windows.front()) || last_tone == answer_windows.size()) {
            return fail("the first sound after the short answer was sent is not its tone");
        }
        figures[ANSWER_HEARD].push_back(toMs(static_cast<double>(*heard - sent.position)));
        // The answer ends with its last sound: the last non-zero sample up to one window after the
        // last window with the tone (silence on the card is exact zeros).
        size_t end = (last_tone + 1) * window;
        for (size_t i = std::min(answer.size(), end + window); i > last_tone * window; --i) {
            if (answer[i - 1] != 0) {
                end = i;
                break;
            }
        }
        const Clock::time_point ended = atPosition(sent, *heard + end);
        const int holes = holesIn(answer, end, rate / 1000);
        figures[HOLES].push_back(holes);
        raw << "  short answer: heard +" << toMs(static_cast<double>(*heard - sent.position)) << " ms, tone "
            << answer_windows.front().tone << " in its first window, " << toMs(static_cast<double>(end))
            << " ms long with " << holes << " hole(s) of 1 ms or more";
        auto finish = [&](const ReceivedFrame& f) {
            return !f.binary && f.text.find("speak_finish") != std::string::npos && frameTime(f) >= sent.time;
        };
        if (sim.backend().waitForFrame(finish, 10s)) {
            for (const auto& frame : sim.backend().frames()) {
                if (finish(frame)) {
                    figures[SPEAK_FINISH].push_back(ms(frameTime(frame) - ended));
                    raw << ", speak_finish +" << ms(frameTime(frame) - ended) << " ms after its end";
                    break;
                }
            }
        }
        raw << "\n";

        // CPU and memory while listening.
        const pid_t pid = sim.parlenPid();
        const long ticks_before = cpuTicks(pid);
        const auto cpu_from = Clock::now();
        std::this_thread::sleep_for(1s);
        const double seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
        figures[CPU].push_back(100.0 * (cpuTicks(pid) - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                               seconds);
        figures[MEMORY].push_back(residentMiB(pid));

        // The long answer, cut by a wake-up while it plays.
        sim.backend().sendText(R"({"type":"asr","text":"more","session_id":")" + session + "\"}");
        const Anchor long_sent = anchorNow(speaker);
        sim.backend().sendMp3Answer(long_answer.string(), session);
        const auto long_heard = speaker.waitForSound(long_sent.position, 10s);
        if (!long_heard) return fail("the long answer was not heard");
        // Three quarters of a second in: between the backend's 4 KiB pieces (one every 0.51 s at
        // 64 kbit/s), where a hole in the playback would blur the cut.
        speaker.waitForSamples(*long_heard + rate * 3 / 4, 5s);
        const Anchor wake = anchorNow(speaker);
        const auto wake_wall = std::chrono::system_clock::now();
        sim.board().sendWakeup(140, 0);
        const auto barge_uplink = firstUplinkFrame(sim.backend(), wake.time, connection, 300ms, why);
        // parlen's own account, to the millisecond of its log: the interruption stops the playback.
        if (const auto cut = out.waitFor("-> INTERRUPTED", 10s, mark)) {
            if (const auto at = loggedAt(out.line(*cut).text)) {
                raw << "  INTERRUPTED logged +" << ms(*at - wake_wall) << " ms after the wake-up\n";
            }
        }
        line = out.waitFor("AWAKENED -> LISTENING", 10s, mark);
        if (!line) return fail("no LISTENING after the interruption");
        mark = *line + 1;

        // 2.5 s after the wake-up hold the end of the answer and the whole wake-up prompt.
        constexpr size_t LEAD = 5;  // windows before the wake-up
        speaker.waitForSamples(wake.position + rate * 5 / 2, 5s);
        const auto around = speaker.samplesFrom(wake.position - LEAD * window);
        const auto windows = parlen::bench::windowSounds(around, 0, window, ANSWER_HZ, rate);
        // A = answer tone, p = other sound (the prompt), . = silence; | = the wake-up; 10 ms each.
        std::string pattern;
        for (size_t j = 0; j < std::min<size_t>(windows.size(), LEAD + 80); ++j) {
            if (j == LEAD) pattern += '|';
            pattern += hasTone(windows[j]) ? 'A' : hasOther(windows[j]) ? 'p' : '.';
        }
        raw << "  long answer: " << holesIn(speaker.samplesFrom(*long_heard), wake.position - *long_heard, rate / 1000)
            << " hole(s) of 1 ms or more before the wake-up\n";
        raw << "  around the wake-up (tone/rest):";
        for (size_t j = LEAD - 3; j < std::min(windows.size(), LEAD + 3); ++j) {
            raw << " " << (j == LEAD ? "| " : "") << windows[j].tone << "/" << windows[j].rest;
        }
        raw << "\n";
        if (windows.size() <= LEAD || !hasTone(windows[LEAD - 1])) {
            raw << "  windows: " << pattern << "\n";
            return fail("the answer was not playing at the wake-up");
        }
        std::optional<size_t> last_tone_after, first_gap, prompt_from;
        for (size_t j = LEAD; j < windows.size(); ++j) {
            if (hasTone(windows[j])) last_tone_after = j;
            if (!hasTone(windows[j]) && !first_gap) first_gap = j;
            if (hasOther(windows[j]) && !prompt_from) prompt_from = j;
        }
        // The answer is silent where the first millisecond of exact zeros starts, searched from the
        // last window with the tone (or from the wake-up when none after it holds the tone).
        const size_t search_from = (last_tone_after ? *last_tone_after : LEAD) * window;
        const size_t silent_at = firstSilence(around, search_from, rate / 1000).value_or(around.size());
        const double silent_ms = toMs(static_cast<double>(silent_at) - static_cast<double>(LEAD * window));
        figures[BARGE_IN_SILENT].push_back(silent_ms);
        const bool came_back = last_tone_after && first_gap && *last_tone_after > *first_gap;
        raw << "  barge-in: tone " << windows[LEAD - 1].tone << " before the wake-up, answer silent +" << silent_ms
            << " ms" << (came_back ? " (the answer came back after a gap)" : "") << ", prompt from ";
        if (prompt_from) {
            raw << "+" << toMs(static_cast<double>((*prompt_from - LEAD) * window)) << " ms";
        } else {
            raw << "(not heard)";
        }
        if (barge_uplink) {
            figures[BARGE_IN_UPLINK].push_back(barge_uplink->after_ms);
            raw << ", uplink " << describe(*barge_uplink) << "\n";
        } else {
            raw << ", " << why << "\n";
        }
        raw << "  windows: " << pattern << "\n";
        if (came_back) return fail("the answer came back after the interruption");
        return true;
    };

    for (int turn = 0; turn < options.turns; ++turn) {
        std::ostringstream raw;
        raw << std::fixed << std::setprecision(1);
        std::string failure;
        const bool ok = runTurn("bench-" + std::to_string(turn), raw, failure);
        // Silence ends the dialog, so that the next turn wakes the robot from idle.
        const auto idle = out.waitFor("-> IDLE (reason: silence_timeout)", 30s, mark);
        if (idle) mark = *idle + 1;
        sim.waitForSpeakerSilence(700ms, 15s);  // the silence and bye prompts
        if (!idle && failure.empty()) failure = "the dialog did not end on silence";
        if (!ok || !idle) ++failures;
        if (options.verbose || !failure.empty()) {
            std::cout << "turn " << turn << (failure.empty() ? "" : ": FAILED, " + failure) << "\n" << raw.str();
        }
    }
    if (options.verbose) {
        const auto recording = options.work / "speaker.wav";
        if (writeWav(recording, speaker.samples(), rate)) std::cout << "speaker recording: " << recording.string() << "\n";
    }
    sim.stop(SIGTERM);

    std::cout << "\nEnd-to-end dialog figures over " << options.turns << " turns (" << failures << " failed turns)\n";
    for (const char* name : {IDLE_UPLINK, BARGE_IN_SILENT, BARGE_IN_UPLINK, ANSWER_HEARD, SPEAK_FINISH}) {
        report(name, figures[name], "ms");
    }
    report(HOLES, figures[HOLES], "");
    report(CPU, figures[CPU], "%");
    report(MEMORY, figures[MEMORY], "MiB");
    return failures == 0 ? 0 : 1;
}
