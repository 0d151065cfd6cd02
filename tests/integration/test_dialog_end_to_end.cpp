// Whole spoken dialogs through the real parlen process: the board emulator wakes it, speech
// reaches the local backend as Opus, answers play at the virtual speaker, commands move the
// stand-in robot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "downlink_messages.h"
#include "mp3_chunker.h"
#include "simulation.h"
#include "sound/child_process.h"
#include "sound/sound_files.h"
#include "sound/tone_level.h"
#include "support/metrics_file.h"
#include "support/process.h"
#include "support/wait.h"
#include "uplink_audio.h"

using namespace parlen::sim;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using namespace std::chrono_literals;

namespace {

class DialogEndToEnd : public ::testing::Test {
protected:
    TempDir dir{"parlen_e2e"};
    std::unique_ptr<Simulation> sim;

    void startSimulation(SimulationOptions options = {}) {
        options.work_dir = dir.path();
        options.parlen_executable = std::getenv("PARLEN_EXECUTABLE");
        sim = std::make_unique<Simulation>(std::move(options));
        std::string why;
        ASSERT_TRUE(sim->start(why)) << why;
    }

    // Waits for a line of parlen's output containing `text`, after line `from`.
    size_t expectLine(const std::string& text, std::chrono::milliseconds timeout = 20s, size_t from = 0) {
        const auto found = sim->output().waitFor(text, timeout, from);
        EXPECT_TRUE(found.has_value()) << "no line with: " << text;
        return found.value_or(sim->output().size());
    }

    std::vector<nlohmann::json> clientStates() {
        std::vector<nlohmann::json> states;
        for (const auto& frame : sim->backend().frames()) {
            if (frame.binary) continue;
            auto message = nlohmann::json::parse(frame.text, nullptr, false);
            if (message.is_object() && message.value("type", "") == "client_state") states.push_back(message);
        }
        return states;
    }

    size_t uplinkAudioFrames() {
        size_t count = 0;
        for (const auto& frame : sim->backend().frames()) {
            if (frame.binary && frame.opus_samples == 960) ++count;
        }
        return count;
    }

    // How often the robot was given the light style before the first journal entry that is_end
    // picks.
    size_t lightsBefore(int style, const std::function<bool(const nlohmann::json&)>& is_end) {
        size_t count = 0;
        for (const auto& entry : sim->journal().entries()) {
            if (is_end(entry)) break;
            if (entry.value("op", "") == "RPS::setLightStyle" && entry["args"].value("style", -1) == style) ++count;
        }
        return count;
    }

    // Wakes the robot from an angle and waits until it listens.
    size_t wakeAndListen(double angle, size_t from = 0) {
        EXPECT_TRUE(sim->board().sendWakeup(angle, 0));
        return expectLine("-> LISTENING", 20s, from);
    }
};

}  // namespace

TEST_F(DialogEndToEnd, OneWholeTurnThenSilenceEndsTheDialog) {
    startSimulation();
    const size_t speaker_start = sim->speaker().size();
    const size_t listening = wakeAndListen(230);

    // Turned left by half the bearing: +30 degrees per second for 1500 ms, then the stop move.
    auto turned = [&] {
        const auto moves = sim->journal().calls("Sport::move");
        return moves.size() > 2 && moves.back()["args"].value("yaw", 1.0) == 0.0;
    };
    ASSERT_TRUE(waitUntil(turned, 10s));
    const auto moves = sim->journal().calls("Sport::move");
    EXPECT_DOUBLE_EQ(moves.front()["args"].value("yaw", 0.0), 30.0);
    EXPECT_NEAR(moves.back()["pose"].value("heading", 0.0), 45.0, 8.0);
    // The listening light came on while the robot still turned, not behind the turn.
    const auto stop_move = [](const nlohmann::json& entry) {
        return entry.value("op", "") == "Sport::move" && entry["args"].value("yaw", 1.0) == 0.0;
    };
    EXPECT_EQ(lightsBefore(7, stop_move), 1u);
    const auto lights = sim->journal().calls("RPS::setLightStyle");
    const auto listening_light = std::find_if(lights.begin(), lights.end(),
                                              [](const nlohmann::json& entry) { return entry["args"].value("style", -1) == 7; });
    if (listening_light != lights.end()) {
        const double listening_seen_ms =
            std::chrono::duration<double, std::milli>(sim->output().line(listening).seen.time_since_epoch()).count();
        std::printf("listening light %.0f ms after the LISTENING line was read\n",
                    listening_light->value("mono_ms", 0.0) - listening_seen_ms);
    }
    EXPECT_TRUE(sim->speaker().waitForSound(speaker_start, 10s).has_value()) << "no wake-up response at the speaker";
    expectLine("[SessionManager] WebSocket connection session started: pending");

    // Captured audio streams up as Opus frames of one packet each.
    ASSERT_TRUE(waitUntil([&] { return uplinkAudioFrames() >= 5; }, 20s));

    const std::string session = "e2e-session-1";
    sim->backend().sendText(R"({"type":"stt","text":"hello rob","session_id":"e2e-session-1"})");
    sim->backend().sendText(R"({"type":"asr","text":"hello robot","session_id":"e2e-session-1"})");
    expectLine("STT (realtime): hello rob", 10s, listening);
    expectLine("ASR (final): hello robot", 10s, listening);
    expectLine("[SessionManager] WebSocket session_id updated: pending -> e2e-session-1", 10s, listening);

    const size_t before_answer = sim->speaker().size();
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_hello").string(), session));
    const size_t playing = expectLine("-> PLAYING_TTS", 10s, listening);
    EXPECT_TRUE(sim->speaker().waitForSound(before_answer, 10s).has_value()) << "the answer did not reach the speaker";
    const size_t listening_again = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 30s, playing);
    // The state change is logged as "speak_finish" goes out; it reaches the backend a little later.
    EXPECT_TRUE(waitUntil([&] { return clientStates().size() >= 2; }, 5s));
    const auto states = clientStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["state"], "speaking");
    EXPECT_EQ(states[1]["state"], "speak_finish");

    // Five seconds without a voice: the silence and bye prompts, the session ends, back to idle.
    const size_t idle = expectLine("-> IDLE (reason: silence_timeout)", 20s, listening_again);
    expectLine("[SessionManager] Dialog session ended (reason: silence_timeout)", 5s, listening_again);
    expectLine("[Timeout] Playing silence timeout prompt", 5s, listening_again);
    expectLine("[Timeout] Playing bye prompt", 5s, listening_again);
    EXPECT_LT(listening_again, idle);

    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

namespace {

// A sine as a 16 kHz mono WAV file: a sound of its own, to be found again in what the backend heard.
std::filesystem::path makeTone(const std::filesystem::path& dir, double hz, double seconds) {
    const auto wav = dir / ("tone_" + std::to_string(static_cast<int>(hz)) + ".wav");
    EXPECT_TRUE(runProgram({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth",
                            std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}));
    return wav;
}

// An answer that sounds to its very end (speech ends in a quiet tail, which would hide where the
// answer stops): a sine as MP3.
std::filesystem::path makeToneAnswer(const std::filesystem::path& dir, double hz, double seconds) {
    const auto wav = makeTone(dir, hz, seconds);
    const auto mp3 = dir / "answer_tone.mp3";
    EXPECT_TRUE(runProgram({"lame", "--quiet", "-b", "32", wav.string(), mp3.string()}));
    return mp3;
}

// Waits until the speaker has sounded for `sound` in all from `from` on. An answer that stutters
// on a loaded machine has gaps, and waiting for a short silence alone would take one of them for
// its end.
bool waitUntilHeardFor(const SpeakerRecorder& speaker, size_t from, std::chrono::milliseconds sound,
                       std::chrono::milliseconds timeout) {
    const auto wanted = static_cast<size_t>(sound.count()) * speaker.sampleRate() / 1000;
    return waitUntil(
        [&] {
            const std::vector<int16_t> heard = speaker.samplesFrom(from);
            return static_cast<size_t>(std::count_if(heard.begin(), heard.end(),
                                                     [](int16_t x) { return std::abs(x) > 300; })) >= wanted;
        },
        timeout);
}

// Index of the newest "speak_finish" among the backend's frames.
std::optional<size_t> lastSpeakFinish(const std::vector<ReceivedFrame>& frames) {
    for (size_t i = frames.size(); i-- > 0;) {
        if (!frames[i].binary && frames[i].text.find("\"speak_finish\"") != std::string::npos) return i;
    }
    return std::nullopt;
}

}  // namespace

// A backend that synthesises as it speaks sends each piece a little after the one before has
// played, as most speech backends at 24 kHz do: the queue runs dry between pieces, and every piece
// still plays, at the speaker, once. One dialog, three answers: without an end marker (the idle
// time ends it); with the marker, which teaches the service that this link marks its ends; and
// with a pause far longer than the idle time in the middle, which then ends nothing.
TEST_F(DialogEndToEnd, AnAnswerStreamedAtThePaceItIsMadePlaysWhole) {
    SimulationOptions options;
    options.silence_timeout_sec = 60;  // the answers follow each other without a question between
    startSimulation(options);
    const auto wav = dir.path() / "paced.wav";
    const auto mp3 = dir.path() / "paced.mp3";
    ASSERT_TRUE(runProgram({"sox", "-n", "-r", "24000", "-c", "1", "-b", "16", wav.string(), "synth", "3", "sine",
                            "1000", "vol", "0.5"}));
    ASSERT_TRUE(runProgram({"lame", "--quiet", "-t", "-b", "48", wav.string(), mp3.string()}));
    // Ten MP3 frames (240 ms of audio) a piece, one piece every 300 ms.
    const auto pieces = splitMp3(readFileBytes(mp3), 1440);
    ASSERT_GE(pieces.size(), 12u);

    struct Case {
        std::string name;
        bool marker;
        std::chrono::milliseconds pause;  // after the first half of the pieces
    };
    const std::vector<Case> cases = {
        {"no end marker", false, 0ms},
        {"end marker", true, 0ms},
        {"end marker, a 2 s pause in the middle", true, 2000ms},
    };
    size_t mark = wakeAndListen(0);
    sim->waitForSpeakerSilence(300ms, 10s);  // the wake-up response
    const auto clientStatesNamed = [&](const std::string& name) {
        const auto states = clientStates();
        return static_cast<size_t>(
            std::count_if(states.begin(), states.end(), [&](const auto& m) { return m["state"] == name; }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sim->speaker().size();
        const size_t finishes_before = clientStatesNamed("speak_finish");
        const std::string session = "paced-" + std::to_string(&c - cases.data());
        ASSERT_TRUE(sim->backend().sendText(ttsMessage("start", "", session)));
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i == pieces.size() / 2) {
                next += c.pause;
            }
            std::this_thread::sleep_until(next);
            ASSERT_TRUE(sim->backend().sendBinary(pieces[i]));
            next += 300ms;
        }
        if (c.marker) {
            ASSERT_TRUE(sim->backend().sendText(ttsMessage("stop", "", session)));
        }
        mark = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 30s, mark) + 1;
        // With the end marker the turn ends within milliseconds of the answer's last sample, before
        // the speaker's recorder has delivered it (a fragment of up to a quarter second later, seen
        // as 2.76 s of 3 s heard): measured once the recording has gone quiet after it.
        sim->waitForSpeakerSilence(300ms, 10s);

        // The tone's share of each 20 ms at the speaker.
        const std::vector<int16_t> heard = sim->speaker().samplesFrom(before);
        const size_t block = sim->speaker().sampleRate() / 50;
        size_t blocks_with_tone = 0;
        for (size_t at = 0; at + block <= heard.size(); at += block) {
            const ToneLevel level = toneLevel(heard.data() + at, block, 1000.0, sim->speaker().sampleRate());
            if (level.tone > 1000.0 && level.share() > 0.5) {
                ++blocks_with_tone;
            }
        }
        const double seconds = static_cast<double>(blocks_with_tone) / 50.0;
        EXPECT_GT(seconds, 2.8) << "of the 3 s answer, " << seconds << " s were heard";
        EXPECT_LT(seconds, 3.2) << "a piece played twice";
        EXPECT_TRUE(waitUntil([&] { return clientStatesNamed("speak_finish") == finishes_before + 1; }, 5s));
    }
    // One "speaking" and one "speak_finish" for each answer, none more once all has been said.
    EXPECT_EQ(sim->stop(SIGTERM), 15);
    EXPECT_EQ(clientStatesNamed("speaking"), cases.size());
    EXPECT_EQ(clientStatesNamed("speak_finish"), cases.size());
}

TEST_F(DialogEndToEnd, WordsSaidAsSoonAsTheAnswerEndsAreUploadedAndTheEndMarkerEndsTheTurnAtOnce) {
    SimulationOptions options;
    // An idle time that the words begin within however slowly paplay starts on a loaded machine.
    options.settings["dialog.tts_playback_complete_timeout_ms"] = "2000";
    startSimulation(options);
    const auto words = makeTone(dir.path(), 1000.0, 1.0);
    const auto answer = makeToneAnswer(dir.path(), 600.0, 1.5);
    size_t mark = wakeAndListen(140);
    sim->waitForSpeakerSilence(300ms, 10s);  // the wake-up response

    // Turn 1, no end marker: the user answers the robot at once, while the service still waits out
    // its idle time before it listens again.
    sim->backend().sendText(R"({"type":"asr","text":"hello","session_id":"turns-1"})");
    size_t before = sim->speaker().size();
    ASSERT_TRUE(sim->backend().sendMp3Answer(answer.string(), "turns-1"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    // Most of a 1.5 s sine is far above the threshold; its zero crossings are not.
    ASSERT_TRUE(waitUntilHeardFor(sim->speaker(), before, 1300ms, 20s));
    sim->waitForSpeakerSilence(80ms, 20s);
    // A short stream latency, so that the words begin within a few tens of milliseconds.
    ASSERT_TRUE(runProgram({"paplay", "--device=parlen_mic", "--latency-msec=20", words.string()}));
    const size_t backlog_line = expectLine("After the answer: the upload starts with", 10s, mark);
    mark = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 10s, mark);
    std::smatch count;
    const std::string line = sim->output().line(backlog_line).text;
    ASSERT_TRUE(std::regex_search(line, count, std::regex("starts with (\\d+) cached packets"))) << line;
    const size_t backlog = std::stoul(count[1]);
    EXPECT_GE(backlog, 3u) << "the idle time passed after the answer";
    // The words end about 1 s after they began; the upload carries the cached packets and all of
    // the words but what shares a packet with the answer's end.
    std::vector<ReceivedFrame> frames, after;
    std::optional<size_t> finish;
    const bool all_uploaded = waitUntil(
        [&] {
            frames = sim->backend().frames();
            finish = lastSpeakFinish(frames);
            if (!finish) return false;
            after.assign(frames.begin() + static_cast<std::ptrdiff_t>(*finish) + 1, frames.end());
            return after.size() >= backlog && toneMilliseconds(decodeUplink(after), 1000.0) >= 900.0;
        },
        20s, 50ms);
    ASSERT_TRUE(finish.has_value());
    EXPECT_TRUE(all_uploaded) << after.size() << " frames after the answer, "
                              << toneMilliseconds(decodeUplink(after), 1000.0) << " ms of the words uploaded";
    ASSERT_GE(after.size(), backlog);
    const std::vector<ReceivedFrame> cached(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(backlog));
    EXPECT_GT(toneMilliseconds(decodeUplink(cached), 1000.0), 0.0)
        << "the words began before the service listened again, so the cached packets must hold them";

    // Turn 2, with the end marker: "speak_finish" as soon as the answer has played out, without
    // waiting out the idle time (2 s here): completed on the queue's end, no idle timer started.
    // bench_turn_taking prints how soon.
    sim->backend().sendText(R"({"type":"asr","text":"and now","session_id":"turns-1"})");
    before = sim->speaker().size();
    ASSERT_TRUE(sim->backend().sendMp3Answer(answer.string(), "turns-1"));
    ASSERT_TRUE(sim->backend().sendText(ttsMessage("stop", "", "turns-1")));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    ASSERT_TRUE(waitUntilHeardFor(sim->speaker(), before, 1300ms, 20s));
    sim->waitForSpeakerSilence(300ms, 20s);
    const size_t early = expectLine("Queue played out after the end marker: completing now", 10s, mark);
    const size_t listening = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 10s, mark);
    EXPECT_LT(early, listening);
    EXPECT_FALSE(sim->output().waitFor("Starting new idle timer", 0s, mark).has_value());
    EXPECT_TRUE(waitUntil([&] { return lastSpeakFinish(sim->backend().frames()) != finish; }, 10s));
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, WakeupDuringAnAnswerCutsItShortAndListensAgain) {
    startSimulation();
    const size_t listening = wakeAndListen(140);
    sim->backend().sendText(R"({"type":"asr","text":"tell me more","session_id":"long-1"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "long-1"));
    const size_t playing = expectLine("-> PLAYING_TTS", 10s, listening);
    const size_t sound_at = sim->speaker().waitForSound(sim->speaker().size(), 10s).value_or(0);
    ASSERT_GT(sound_at, 0u);

    ASSERT_TRUE(sim->board().sendWakeup(140, 0));
    const size_t interrupted = expectLine("PLAYING_TTS -> INTERRUPTED", 10s, playing);
    expectLine("[SessionManager] Dialog session ended (reason: interrupted)", 5s, playing);
    expectLine("[SessionManager] WebSocket connection session started: pending", 5s, interrupted);
    expectLine("-> LISTENING", 5s, interrupted);

    // The long answer stops at once; only the short wake-up response may follow it. Three more
    // seconds of recording give a non-stopped answer time to show itself.
    const size_t listening_from = sim->speaker().size();
    ASSERT_TRUE(sim->speaker().waitForSamples(listening_from + 3 * sim->speaker().sampleRate(), 10s));
    const auto samples = sim->speaker().samples();
    const size_t tail_from = samples.size() - 16000;
    size_t loud_in_last_second = 0;
    for (size_t i = tail_from; i < samples.size(); ++i) loud_in_last_second += std::abs(samples[i]) > 500;
    EXPECT_LT(loud_in_last_second, 400u) << "the interrupted answer kept playing";

    for (const auto& state : clientStates()) EXPECT_NE(state["state"], "speak_finish");
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, ControlTextWalksTurnsAndWavesInOrder) {
    startSimulation();
    const size_t listening = wakeAndListen(140);
    sim->backend().sendText(R"({"type":"control","value":"forward,2;turn_left,90;wave"})");
    const size_t executing = expectLine("LISTENING -> EXECUTING_CONTROL", 10s, listening);
    const size_t back = expectLine("EXECUTING_CONTROL -> LISTENING (reason: control_completed)", 20s, executing);

    // The robot walks, turns, then waves (demo gesture 3): 2 s + 2 s of motion first.
    ASSERT_TRUE(waitUntil([&] { return sim->journal().count("Sport::demoControl") > 0; }, 30s));
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        if (order.empty() || order.back() != what) order.push_back(what);
    };
    for (const auto& entry : sim->journal().entries()) {
        const std::string op = entry.value("op", "");
        const auto& args = entry["args"];
        if (op == "Sport::move" && args.value("x", 0.0) > 0.0) note("forward");
        if (op == "Sport::move" && args.value("yaw", 0.0) > 0.0) note("turn");
        if (op == "Sport::demoControl" && args.value("demo", 0) == 3) note("wave");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"forward", "turn", "wave"}));
    // The dialog listened again while the robot still moved, not after its motion had run its course.
    const double listening_ms =
        std::chrono::duration<double, std::milli>(sim->output().line(back).seen.time_since_epoch()).count();
    EXPECT_LT(listening_ms, sim->journal().calls("Sport::demoControl").front().value("mono_ms", 0.0));
    // And its light said so: the listening style of the wake-up, and again on the return, both
    // before the wave, not behind the walk, the turn and the wave.
    EXPECT_EQ(lightsBefore(7, [](const nlohmann::json& entry) { return entry.value("op", "") == "Sport::demoControl"; }),
              2u);
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, SingleTurnEndsTheDialogAfterTheAnswer) {
    SimulationOptions options;
    options.dialog_mode = "single_turn";
    startSimulation(options);
    const size_t listening = wakeAndListen(140);
    sim->backend().sendText(R"({"type":"asr","text":"what time is it","session_id":"single-1"})");
    const size_t waiting = expectLine("LISTENING -> WAITING_TTS", 10s, listening);
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_hello").string(), "single-1"));
    const size_t playing = expectLine("WAITING_TTS -> PLAYING_TTS", 10s, waiting);
    expectLine("[SessionManager] Dialog session ended (reason: single_turn_complete)", 30s, playing);
    expectLine("PLAYING_TTS -> IDLE (reason: tts_stream_complete)", 10s, playing);
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, FaultsAreSurvivedAndTheNextWakeupStillWorks) {
    startSimulation();
    size_t mark = wakeAndListen(140);

    // Garbage on the serial line and malformed frames from the backend.
    sim->board().sendRaw({0xA5, 0x01, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x13});
    sim->board().sendRaw({0x00, 0xA5, 0xA5, 0x01, 0x37});
    for (const char* bad : {"not json", "[1,2]", R"({"no_type":1})", R"({"type":"nonsense"})", R"({"type":7})",
                            R"({"type":"interrupt"})"}) {
        sim->backend().sendText(bad);
    }
    // The backend drops the connection in the middle of an answer.
    sim->backend().sendText(R"({"type":"asr","text":"go on","session_id":"drop-1"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "drop-1"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    sim->backend().dropConnection();

    // A wake-up still interrupts and the dialog listens again.
    ASSERT_TRUE(sim->board().sendWakeup(200, 1));
    mark = expectLine("PLAYING_TTS -> INTERRUPTED", 10s, mark);
    expectLine("-> LISTENING", 10s, mark);
    EXPECT_TRUE(sim->parlenRunning());

    // The board hangs up: the detector ends, the service keeps running.
    const size_t log_before = parlen::test::readText(sim->ombrixLogPath()).size();
    sim->board().hangup();
    EXPECT_TRUE(waitUntil(
        [&] {
            return parlen::test::readText(sim->ombrixLogPath()).find("Exiting UART event loop", log_before) !=
                   std::string::npos;
        },
        10s))
        << "the board link did not notice the hang-up";
    EXPECT_TRUE(sim->parlenRunning());
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, UnreachableBackendAndAbsentBoardLeaveTheServiceRunning) {
    SimulationOptions options;
    options.with_backend = false;
    options.with_board = false;
    startSimulation(options);
    EXPECT_TRUE(sim->parlenRunning());
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}

TEST_F(DialogEndToEnd, SigtermDuringAnAnswerStopsPromptlyInOrder) {
    startSimulation();
    const size_t listening = wakeAndListen(140);
    sim->backend().sendText(R"({"type":"asr","text":"talk","session_id":"term-1"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "term-1"));
    const size_t playing = expectLine("-> PLAYING_TTS", 10s, listening);
    ASSERT_TRUE(sim->speaker().waitForSound(sim->speaker().size(), 10s).has_value());

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(sim->stop(SIGTERM, 20s), 15);
    // Well before the answer (some ten seconds) could have played out.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, parlen::test::EXIT_ON_SIGNAL_BOUND);
    // Written before the exit; only the watcher's reading of the file is waited for.
    const size_t received = expectLine("Received signal 15, shutting down...", 10s, playing);
    const size_t stopping = expectLine("[Stop] Beginning graceful shutdown sequence", 10s, received);
    const size_t stopped = expectLine("[Stop] DialogController stopped gracefully", 10s, stopping);
    expectLine("Parlen shutdown complete", 10s, stopped);
}

namespace {

// Waits until `count` has not grown for `quiet`, within `timeout`.
bool waitUntilStill(const std::function<size_t()>& count, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds timeout) {
    size_t seen = count();
    auto changed_at = std::chrono::steady_clock::now();
    return waitUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (count() != seen) {
                seen = count();
                changed_at = now;
            }
            return now - changed_at >= quiet;
        },
        timeout);
}

}  // namespace

// The sound server goes away for a while and comes back (a crash, a package upgrade), once while
// the robot listens and once while it answers. Listening goes on uploading once the microphone is
// back; the answer after that is heard and reported as heard; an answer cut off by the server's
// end is reported with "speak_failed", never "speak_finish"; the next wake-up is answered aloud and
// uploads; SIGTERM still ends the service at once.
TEST_F(DialogEndToEnd, TheDialogSurvivesTheSoundServerRestartingWhileListeningAndAnswering) {
    SimulationOptions options;
    options.silence_timeout_sec = 60;  // the microphone's absence must not end the dialog
    startSimulation(options);
    size_t mark = wakeAndListen(230);
    ASSERT_TRUE(waitUntil([&] { return uplinkAudioFrames() >= 5; }, 20s));

    // While listening.
    ASSERT_TRUE(sim->stopSoundServer());
    const bool away = sim->output().waitFor("[Audio] The microphone (default) is away", 20s, mark).has_value();
    const bool still = waitUntilStill([&] { return uplinkAudioFrames(); }, 2s, 20s);
    ASSERT_TRUE(sim->startSoundServer()) << "the card did not come back; later tests would fail";
    ASSERT_TRUE(away);
    ASSERT_TRUE(still);
    const auto back_at = std::chrono::steady_clock::now();
    const size_t before = uplinkAudioFrames();
    ASSERT_TRUE(waitUntil([&] { return uplinkAudioFrames() >= before + 3; }, 20s)) << "the upload did not resume";
    std::printf("uploading resumed %lld ms after the sound server's return\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - back_at)
                                           .count()));
    mark = expectLine("[Audio] The microphone (default) is back", 20s, mark);

    // The answer plays on a speaker that the restart took away while it was silent.
    sim->backend().sendText(R"({"type":"asr","text":"hello robot","session_id":"restart-1"})");
    size_t from = sim->speaker().size();
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_hello").string(), "restart-1"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    EXPECT_TRUE(sim->speaker().waitForSound(from, 10s).has_value()) << "the answer after the restart is not heard";
    mark = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 30s, mark);
    EXPECT_TRUE(waitUntil([&] { return clientStates().size() >= 2; }, 5s));
    std::vector<nlohmann::json> states = clientStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["state"], "speak_finish");

    // While answering.
    sim->backend().sendText(R"({"type":"asr","text":"talk on","session_id":"restart-1"})");
    from = sim->speaker().size();
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "restart-1"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    ASSERT_TRUE(sim->speaker().waitForSound(from, 10s).has_value());
    ASSERT_TRUE(sim->stopSoundServer());
    const bool ended = sim->output().waitFor("PLAYING_TTS -> LISTENING", 60s, mark).has_value();
    ASSERT_TRUE(sim->startSoundServer()) << "the card did not come back; later tests would fail";
    ASSERT_TRUE(ended) << "the answer on the vanished speaker never ended";
    EXPECT_TRUE(waitUntil([&] { return clientStates().size() >= 4; }, 5s));
    states = clientStates();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[2]["state"], "speaking");
    EXPECT_EQ(states[3]["state"], "speak_failed") << "an answer cut off by the speaker's loss was not heard";

    // The next wake-up is answered aloud and uploads. The speaker's attempts while the server was
    // away built up a back-off that may still run; its response is the first task after a pause,
    // which is tried at once.
    const size_t uploaded = uplinkAudioFrames();
    from = sim->speaker().size();
    ASSERT_TRUE(sim->board().sendWakeup(140, 0));
    mark = expectLine("[Audio] The speaker (default) is back", 20s, mark);
    EXPECT_TRUE(sim->speaker().waitForSound(from, 20s).has_value()) << "no wake-up response after the restarts";
    EXPECT_TRUE(waitUntil([&] { return uplinkAudioFrames() >= uploaded + 5; }, 20s));

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(sim->stop(SIGTERM), 15);
    const auto took = std::chrono::steady_clock::now() - signalled;
    std::printf("SIGTERM to exit: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A loaded machine's bound; bench_stop prints the tight figure.
    EXPECT_LT(took, parlen::test::EXIT_ON_SIGNAL_BOUND);
}

namespace {

// The metrics file's current value of one series (as rendered), if the file and the series exist.
std::optional<double> metricNow(const std::filesystem::path& file, const std::string& series) {
    return parlen::test::sampleValue(parlen::test::readText(file), series);
}

}  // namespace

// A scripted dialog with the metrics file on: each event is counted once, each latency lands in
// its histogram, the counters only grow, and a restarted service starts them from zero.
TEST_F(DialogEndToEnd, TheMetricsFileCountsEachEventOnceAndEachLatency) {
    const auto file = dir.path() / "node-exporter" / "parlen.prom";
    std::filesystem::create_directories(file.parent_path());
    SimulationOptions options;
    options.settings["metrics.file"] = file.string();
    options.settings["metrics.interval_sec"] = "1";
    startSimulation(options);
    const auto expectMetric = [&](const std::string& series, double wanted) {
        EXPECT_TRUE(waitUntil([&] { return metricNow(file, series) == wanted; }, 20s))
            << series << " is " << metricNow(file, series).value_or(-1) << ", not " << wanted;
    };
    expectMetric("parlen_backend_link_up", 1);
    expectMetric("parlen_board_link_up", 1);
    expectMetric("parlen_microphone_up", 1);
    const auto earlier = dir.path() / "earlier.prom";
    std::filesystem::copy_file(file, earlier);
    EXPECT_EQ(parlen::test::metricsFileProblems(earlier), "");

    // Each wake-up's audio reaches the backend before the question ends.
    const auto uploadAfter = [&](size_t frames) {
        EXPECT_TRUE(waitUntil([&] { return uplinkAudioFrames() > frames; }, 20s)) << "nothing uploaded";
    };

    // A whole turn: wake-up, question, answer played out.
    size_t frames = uplinkAudioFrames();
    size_t mark = wakeAndListen(140);
    uploadAfter(frames);
    sim->backend().sendText(R"({"type":"asr","text":"hello robot","session_id":"m-1"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_hello").string(), "m-1"));
    mark = expectLine("PLAYING_TTS -> LISTENING (reason: tts_stream_complete)", 30s, mark);

    // Barge-in: a wake-up during the next answer.
    sim->backend().sendText(R"({"type":"asr","text":"tell me more","session_id":"m-1"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "m-1"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    ASSERT_TRUE(sim->speaker().waitForSound(sim->speaker().size(), 10s).has_value());
    frames = uplinkAudioFrames();
    ASSERT_TRUE(sim->board().sendWakeup(140, 0));
    mark = expectLine("PLAYING_TTS -> INTERRUPTED", 10s, mark);
    mark = expectLine("-> LISTENING", 10s, mark);
    uploadAfter(frames);

    // A motion longer than the cap is refused; a frame that is not JSON.
    sim->backend().sendText(R"({"type":"control","value":"forward,99999"})");
    expectLine("[Control] Refused command", 10s, mark);
    sim->backend().sendText("not json");

    // The link drops during an answer and comes back; a wake-up ends the answer.
    sim->backend().sendText(R"({"type":"asr","text":"go on","session_id":"m-2"})");
    ASSERT_TRUE(sim->backend().sendMp3Answer(Simulation::answerFile("answer_long").string(), "m-2"));
    mark = expectLine("-> PLAYING_TTS", 10s, mark);
    sim->backend().dropConnection();
    mark = expectLine("Reconnected successfully", 20s, mark);
    frames = uplinkAudioFrames();
    ASSERT_TRUE(sim->board().sendWakeup(140, 0));
    mark = expectLine("-> LISTENING", 10s, mark);
    uploadAfter(frames);

    expectMetric(R"(parlen_answers_total{end="played"})", 1);
    expectMetric(R"(parlen_answers_total{end="interrupted"})", 1);
    expectMetric(R"(parlen_answers_total{end="link_lost"})", 1);
    expectMetric(R"(parlen_answers_total{end="timed_out"})", 0);
    expectMetric(R"(parlen_wakeups_total{from_state="IDLE"})", 1);
    expectMetric(R"(parlen_control_texts_total{result="refused"})", 1);
    expectMetric(R"(parlen_motions_total{result="refused"})", 1);
    expectMetric(R"(parlen_motions_total{result="run"})", 0);
    expectMetric("parlen_downlink_malformed_messages_total", 1);
    expectMetric("parlen_backend_reconnections_total", 1);
    expectMetric(R"(parlen_dialog_state{state="LISTENING"})", 1);
    // Every wake-up's upload, every question's answer audio and "speaking", one "speak_finish".
    expectMetric("parlen_wakeup_to_uplink_seconds_count", 3);
    expectMetric("parlen_final_asr_to_answer_audio_seconds_count", 3);
    expectMetric("parlen_answer_audio_to_speaking_seconds_count", 3);
    expectMetric("parlen_last_sample_to_speak_finish_seconds_count", 1);
    const std::string text = parlen::test::readText(file);
    double wakeups = 0;
    for (const char* state : {"IDLE", "LISTENING", "PLAYING_TTS"}) {
        wakeups += parlen::test::sampleValue(text, std::string("parlen_wakeups_total{from_state=\"") + state + "\"}")
                       .value_or(0);
    }
    EXPECT_EQ(wakeups, 3);
    EXPECT_GT(parlen::test::sampleValue(text, "parlen_process_resident_memory_bytes").value_or(0), 1e6);
    EXPECT_GT(parlen::test::sampleValue(text, "parlen_process_cpu_seconds_total").value_or(0), 0);
    EXPECT_EQ(parlen::test::metricsFileProblems(file, earlier), "");

    EXPECT_EQ(sim->stop(SIGTERM), 15);
    EXPECT_FALSE(std::filesystem::exists(file)) << "a stopped service leaves no figures behind";

    // Started again (a simulation of its own, the same metrics file): its counters begin at zero.
    sim.reset();
    TempDir again("parlen_e2e_again");
    options.work_dir = again.path();
    options.parlen_executable = std::getenv("PARLEN_EXECUTABLE");
    sim = std::make_unique<Simulation>(options);
    std::string why;
    ASSERT_TRUE(sim->start(why)) << why;
    expectMetric("parlen_backend_link_up", 1);
    const std::string restarted = parlen::test::readText(file);
    for (const char* end : {"played", "interrupted", "link_lost"}) {
        EXPECT_EQ(parlen::test::sampleValue(restarted, std::string("parlen_answers_total{end=\"") + end + "\"}"), 0);
    }
    EXPECT_EQ(parlen::test::sampleValue(restarted, "parlen_wakeup_to_uplink_seconds_count"), 0);
    EXPECT_EQ(sim->stop(SIGTERM), 15);
}
