#include "soak_driver.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "board_emulator.h"
#include "downlink_messages.h"
#include "metrics_agreement.h"
#include "mp3_chunker.h"
#include "simulation.h"
#include "sound/child_process.h"
#include "sound/sound_server.h"
#include "support/metrics_file.h"

namespace parlen::sim {

using namespace std::chrono_literals;

namespace {

// Settings that keep a turn short in wall time.
constexpr int SILENCE_TIMEOUT_S = 2;
constexpr int SILENCE_POLL_MS = 1000;  // the silence monitor looks once a second
constexpr int IDLE_TIME_MS = 300;      // dialog.tts_playback_complete_timeout_ms
// ledger_ reports a time-out after "speaking" as a fault, which is right only while the idle time
// (300 ms) stays shorter than this.
constexpr int ANSWER_AUDIO_TIMEOUT_MS = 1000;
constexpr int HEARTBEAT_S = 1;
// One value for three uses: parlen's setting, the limit in motion_ and the length of the walk in
// stopDuringWalk. If they differed, permitted motions would be reported as too long.
constexpr int MOTION_CAP_S = 3;
constexpr double SHORT_ANSWER_S = 0.5;
constexpr double LONG_ANSWER_S = 2.0;
constexpr double SPEECH_S = 0.3;
constexpr int BOARD_ANGLE_AHEAD = 140;  // wakeword.ombrix.angle_offset's default: no turn

// The robot's prompts are short tones here rather than the simulation's spoken ones: the
// wake-up response plays at every wake-up and an answer that follows at once plays after it, so
// its length is a good part of a turn's. With it, a margin for the start of its playback.
constexpr double PROMPT_S = 0.25;
constexpr int WAKEUP_RESPONSE_MS = 1000;

// Bounds on a loaded 2-core machine. The nominal times are far shorter (10 ms to LISTENING, 50 ms
// after an interruption, 100 ms after a control text); an answer lasts its audio (after the
// wake-up response still playing) plus the idle time, or the audio time-out when it brings none;
// listening lasts the silence time-out plus one poll of the silence monitor. The margins cover
// scheduling on a busy machine, not behaviour.
const std::map<std::string, std::chrono::milliseconds> STATE_BOUNDS = {
    {"AWAKENED", 1000ms},
    {"INTERRUPTED", 1000ms},
    {"EXECUTING_CONTROL", 1000ms},
    {"WAITING_TTS", std::chrono::milliseconds(ANSWER_AUDIO_TIMEOUT_MS + 2000)},
    {"LISTENING", std::chrono::milliseconds(SILENCE_TIMEOUT_S * 1000 + SILENCE_POLL_MS + 2500)},
    {"PLAYING_TTS", std::chrono::milliseconds(WAKEUP_RESPONSE_MS + static_cast<int>(LONG_ANSWER_S * 1000) +
                                               ANSWER_AUDIO_TIMEOUT_MS + IDLE_TIME_MS + 2500)},
};
// A motion may run one control step (50 ms) past its length, and a stop may take one control step
// (100 ms), plus scheduling: a second of it on a loaded machine under a sanitizer, far less than
// the cap (3 s) that an unstopped or uncapped motion runs past.
constexpr double MOTION_SLACK_MS = 1000.0;
constexpr double STOP_SLACK_MS = 1000.0;
// The client retries a lost link after 1 s, 2 s, then every 4 s; plus the handshake on a busy machine.
constexpr auto RECONNECT_BOUND = 7s;
// Three heartbeats without a pong drop the link.
constexpr auto SILENT_PINGS_BOUND = std::chrono::seconds(3 * HEARTBEAT_S + 3);
// The service retries a board that went away after 0.5 s, backing off to every 5 s.
constexpr auto BOARD_RETURN_BOUND = 12s;
// After a wake-up the board library reads nothing for a second, counted from when it read the
// wake-up (its callback returns), not from when it was sent: a read that is itself late on a
// loaded machine moves the pause with it, and a wake-up sent meanwhile is taken late by design.
// So the next wake-up waits for this long after the previous one's send and after parlen took it
// (its AWAKENED event, stamped by parlen as the dialog changed state, after the read); the 200 ms
// over the pause are for the callback to return. And a partial frame is dropped once a second has passed since its last byte, so garbage
// must have been dropped before a wake-up that is to be taken at once.
constexpr auto BOARD_PAUSE = 1200ms;
// The service retries a microphone that went away at once, then after 0.5 s backing off to every
// 5 s; a new recording stream takes up to 2 s for its first data; plus a busy machine.
constexpr auto MICROPHONE_RETURN_BOUND = 15s;

constexpr int64_t RESIDENT_GROWTH_LIMIT_KIB = 1024;
// Failed runs whose records stay in the work dir (failed-1 the newest).
constexpr int KEPT_FAILED_RUNS = 3;

// The service's line for each client state it sends, the word in quotes after it.
const std::string CLIENT_STATE_SENT = "[ClientState] Sent '";

const std::vector<std::string> FAULT_KINDS = {
    "board garbage",          "board corrupt frame",       "board hang-up and return",
    "backend unreachable",    "backend silent to pings",   "backend drop mid-answer",
    "answer without audio",   "MP3 cut at a random byte",  "malformed text frames",
    "sound server restart",
};
// Planned in forced_ like the faults, but counted in events_, which gets an entry only when an
// event happens.
const std::vector<std::string> FORCED_EVENTS = {"stop during a walk", "wake-up during an answer", "farewell",
                                                "silence ending", "multi-turn follow-up"};

// The same clock and unit as "steady_us" in the backend's record, so that a local time point can
// be compared with received frames.
int64_t microseconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// The journal's "mono_ms" scale, as motion_ expects it.
double monoMs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Picks a measured value by nearest rank, without interpolating: for 10 values and p = 0.95 the
// index is 0.95 * 9 + 0.5 = 9.05, cut to 9, the largest. An empty list gives 0. The values come as
// a copy because sorting would disorder the caller's list.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

SoakDriver::SoakDriver(SoakOptions options)
    : options_(std::move(options)),
      timeline_(STATE_BOUNDS),
      motion_(MOTION_CAP_S * 1000.0, MOTION_SLACK_MS, STOP_SLACK_MS) {
    // Each kind is forced once, spread over the run, so that even a short run meets every fault;
    // the rest come at random.
    std::vector<std::string> kinds = FAULT_KINDS;
    kinds.insert(kinds.end(), FORCED_EVENTS.begin(), FORCED_EVENTS.end());
    for (size_t i = 0; i < kinds.size(); ++i) {
        // For 100 turns and the 14 kinds, the first falls on turn 1 + 1 * 99 / 15 = 7 and the last
        // on 1 + 14 * 99 / 15 = 93. In a run of one turn all of them fall on turn 1.
        const int turn = 1 + static_cast<int>((i + 1) * static_cast<size_t>(std::max(1, options_.turns - 1)) /
                                              (kinds.size() + 1));
        forced_[kinds[i]].push_back(turn);
    }
}

SoakDriver::~SoakDriver() {
    // The simulation goes first, so that the board is still there while it is torn down.
    sim_.reset();
    board_.reset();
}

// Keeps only the first failure, since later ones are often its consequences. The constant false
// lets a caller report and leave in one statement.
bool SoakDriver::broke(const std::string& what) {
    if (!broken_) broken_ = what;
    return false;
}

// Gathers what happened in the current turn; runTurn empties it, and run prints it for a failed
// turn or with the verbose option.
void SoakDriver::note(const std::string& what) {
    turn_notes_ += (turn_notes_.empty() ? "" : "; ") + what;
}

// Both ends are included and low must not exceed high. Each draw advances random_, so adding,
// removing or reordering draws changes what a given seed plays.
int SoakDriver::uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
}

// Advances random_ as uniform does, so a chance that is skipped by a short-circuited condition
// shifts the draws after it.
bool SoakDriver::chance(double p) {
    return std::bernoulli_distribution(p)(random_);
}

// Marks the present end of the list of changes. Taken before an action and passed on as since, it
// keeps waitForChange from matching something older.
size_t SoakDriver::changeCount() const {
    return timeline_.changes().size();
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool SoakDriver::makeSounds() {
    const auto dir = options_.work_dir / "sounds";
    std::filesystem::create_directories(dir);
    // What the programs return is not looked at here; the checks at the end of makeSounds catch a
    // sound that was not made.
    auto tone = [&](const std::string& name, double hz, double seconds) {
        const auto wav = dir / (name + ".wav");
        runProgram({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth", std::to_string(seconds),
                    "sine", std::to_string(hz), "vol", "0.5"});
        return wav;
    };
    auto mp3 = [&](const std::string& name, double hz, double seconds) {
        const auto wav = tone(name, hz, seconds);
        const auto path = dir / (name + ".mp3");
        runProgram({"lame", "--quiet", "-b", "32", wav.string(), path.string()});
        return readBytes(path);
    };
    short_answer_ = mp3("answer_short", 600.0, SHORT_ANSWER_S);
    long_answer_ = mp3("answer_long", 800.0, LONG_ANSWER_S);
    speech_wav_ = tone("user_speech", 1000.0, SPEECH_S);
    prompts_ = {
        {"dialog.wakeup_responses.0", tone("prompt_wakeup", 1200.0, PROMPT_S).string()},
        {"dialog.silence_timeout_prompt", tone("prompt_silence", 500.0, PROMPT_S).string()},
        {"dialog.bye_prompt", tone("prompt_bye", 400.0, PROMPT_S).string()},
        {"dialog.command_execution_prompt", tone("prompt_command", 900.0, PROMPT_S).string()},
    };
    // setUp has emptied the sounds folder, so a file found here comes from this run.
    for (const auto& [key, path] : prompts_) {
        if (!std::filesystem::exists(path)) return false;
    }
    // At 32 kbit/s a second of MP3 takes about 4000 bytes: roughly 2000 for the short answer and
    // 8000 for the long one. The limits are half of that, enough to tell an encoded tone from an
    // empty or broken file.
    return short_answer_.size() > 1000 && long_answer_.size() > 4000 && std::filesystem::exists(speech_wav_);
}

bool SoakDriver::setUp() {
    // Only what an earlier run of the soak left here.
    std::filesystem::remove_all(options_.work_dir / "sim");
    std::filesystem::remove_all(options_.work_dir / "sounds");
    std::filesystem::create_directories(options_.work_dir);
    if (!makeSounds()) {
        std::cerr << "parlen-soak: could not make the answers and the speech (sox, lame)\n";
        return false;
    }
    SimulationOptions sim_options;
    sim_options.work_dir = options_.work_dir / "sim";
    sim_options.parlen_executable = options_.parlen_executable;
    sim_options.silence_timeout_sec = SILENCE_TIMEOUT_S;
    sim_options.log_level = "info";
    // The soak's own board below: it must hang up and come back under one path, as a board behind
    // a udev link does, and a simulation without a board of its own points parlen at that path.
    sim_options.with_board = false;
    sim_options.settings = {
        {"dialog.tts_playback_complete_timeout_ms", std::to_string(IDLE_TIME_MS)},
        {"dialog.answer_audio_timeout_ms", std::to_string(ANSWER_AUDIO_TIMEOUT_MS)},
        {"network.websocket.heartbeat_interval", std::to_string(HEARTBEAT_S)},
        {"robot.max_motion_duration_sec", std::to_string(MOTION_CAP_S)},
        {"metrics.file", (options_.work_dir / "parlen.prom").string()},
        {"metrics.interval_sec", "1"},
    };
    // The first item of the wake-up responses and the single prompts, replaced.
    sim_options.settings.insert(prompts_.begin(), prompts_.end());
    sim_ = std::make_unique<Simulation>(sim_options);
    board_ = std::make_unique<BoardEmulator>((sim_options.work_dir / "no-such-board").string());
    if (!board_->isOpen()) {
        std::cerr << "parlen-soak: the board emulator could not open a pseudo-terminal\n";
        return false;
    }
    std::string why;
    if (!sim_->start(why)) {
        std::cerr << "parlen-soak: " << why << "\n";
        return false;
    }
    // The soak listens to nothing at the speaker; a recording of the whole run would only grow.
    sim_->speaker().stop();
    if (!board_->connect(30s)) {
        std::cerr << "parlen-soak: parlen's board link did not answer a handshake\n";
        return false;
    }
    probe_ = std::make_unique<ProcessProbe>(sim_->parlenPid());
    journal_ = std::make_unique<LineFollower>(sim_->journalPath());
    dialog_events_ = std::make_unique<LineFollower>(sim_->eventsPath());
    record_ = std::make_unique<LineFollower>(sim_options.work_dir / "backend_frames.jsonl");
    if (!waitForLink(10s, "at start")) {
        std::cerr << "parlen-soak: " << broken_.value_or("") << "\n";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Following parlen, the backend and the robot

bool SoakDriver::absorb() {
    // parlen's own word for the client states it sent, so that the ledger awaits them.
    auto& output = sim_->output();
    for (const size_t end = output.size(); next_output_line_ < end; ++next_output_line_) {
        const OutputLine line = output.line(next_output_line_);
        if (const auto sent = line.text.find(CLIENT_STATE_SENT); sent != std::string::npos) {
            const size_t word = sent + CLIENT_STATE_SENT.size();
            ledger_.noteSent(line.text.substr(word, line.text.find('\'', word) - word));
        }
    }
    for (const auto& text : dialog_events_->readNewLines()) {
        const auto event = DialogEvent::parse(text);
        if (!event) continue;
        if (event->kind == DialogEvent::Kind::ANSWER) {
            ledger_.setOutcome(AnswerLedger::outcomeOf(event->dialog_end), event->audio);
            continue;
        }
        std::optional<std::string> over;
        if (timeline_.feed(*event, over) && over) return broke(*over);
    }
    for (const auto& text : record_->readNewLines()) {
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object()) continue;
        const std::string kind = line.value("kind", "");
        const int connection = line.value("connection", 0);
        if (kind == "opened") {
            newest_connection_ = std::max(newest_connection_, connection);
        } else if (kind == "closed") {
            closed_[connection] = true;
        } else if (kind == "text") {
            const std::string message = line.value("text", "");
            if (hasType(message, "hello")) {
                greeted_[connection] = true;
            } else if (hasType(message, "client_state")) {
                const auto json = nlohmann::json::parse(message, nullptr, false);
                const int64_t sent = AnswerLedger::sentAt(line.value("steady_us", int64_t{0}), line.value("wall_ms", int64_t{0}),
                                                          json.value("timestamp", line.value("wall_ms", int64_t{0})));
                ledger_.addClientState(sent, json.value("state", ""));
            }
        }
    }
    for (const auto& text : journal_->readNewLines()) {
        const auto entry = nlohmann::json::parse(text, nullptr, false);
        if (!entry.is_object()) continue;
        if (auto wrong = motion_.feed(entry)) return broke("robot: " + *wrong);
    }
    return checkNow();
}

// Once broken_ is set this stays false, which ends each loop that runs on absorb.
bool SoakDriver::checkNow() {
    if (broken_) return false;
    if (!sim_->parlenRunning()) return broke("parlen is not running any more");
    const auto now = Clock::now();
    if (auto over = timeline_.check(now)) return broke(*over);
    if (auto wrong = motion_.check(monoMs(now))) return broke("robot: " + *wrong);
    return true;
}

// Returns the index of the first matching change at or after since; an empty from or to matches
// any state. No value means that time ran out or that something broke. Callers may report either
// with broke, as an earlier message is kept.
std::optional<size_t> SoakDriver::waitForChange(const std::string& from, const std::string& to,
                                                std::chrono::milliseconds timeout, size_t since) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!absorb()) return std::nullopt;
        const auto& changes = timeline_.changes();
        // The search starts at since on every pass and comes before the deadline test, so a change
        // made before the call is found and even a zero timeout gets one look.
        for (size_t i = since; i < changes.size(); ++i) {
            if ((from.empty() || changes[i].from == from) && (to.empty() || changes[i].to == to)) return i;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// False is not yet a failure: the dialog may have ended or time may have run out. Callers look at
// broken_ to tell these from a broken run.
bool SoakDriver::waitUntilListening(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (absorb()) {
        const std::string& state = timeline_.current();
        if (state == "LISTENING") return true;
        // From here no LISTENING follows without a wake-up.
        if (state == "IDLE" || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool SoakDriver::linkUp() const {
    // An opened link counts only after its "hello" and until its end is recorded. The refusing
    // flag is tested first because the record of a drop can lag behind the drop itself.
    if (backend_refusing_ || newest_connection_ == 0) return false;
    const auto greeted = greeted_.find(newest_connection_);
    return greeted != greeted_.end() && greeted->second && !closed_.count(newest_connection_);
}

// Running out of time is reported here, so false means that broken_ is set and callers need only
// pass it on.
bool SoakDriver::waitForLink(std::chrono::milliseconds timeout, const std::string& after) {
    const auto deadline = Clock::now() + timeout;
    while (absorb()) {
        if (linkUp()) return true;
        if (Clock::now() >= deadline) {
            return broke("the link to the backend was not up again " + std::to_string(timeout.count()) + " ms " + after);
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The backend drops a link on its own thread. Until the end has been seen here the link still
// looks up: an answer that ended before the drop would not wait for the new link, and the next
// wake-up would expect its uplink at once on a link that is going away.
bool SoakDriver::waitForDropped(int connection) {
    const auto deadline = Clock::now() + 2s;
    while (absorb() && !closed_.count(connection)) {
        if (Clock::now() >= deadline) {
            return broke("the link the backend dropped (" + std::to_string(connection) + ") was still open 2 s later");
        }
        std::this_thread::sleep_for(5ms);
    }
    return !broken_;
}

void SoakDriver::paceBoard() {
    const auto until = std::max({last_wakeup_ + BOARD_PAUSE, last_wakeup_taken_ + BOARD_PAUSE, board_quiet_until_});
    while (Clock::now() < until && absorb()) {
        std::this_thread::sleep_for(10ms);
    }
}

// ---------------------------------------------------------------------------------------------
// Faults

bool SoakDriver::boardFault(bool garbage) {
    paceBoard();
    // Changes from this point on are searched for AWAKENED at the end, as none of the bytes sent
    // here may wake the robot.
    const size_t since = changeCount();
    std::vector<uint8_t> bytes;
    std::string what;
    // Garbage: random bytes or a frame cut short; corrupt: whole frames that fail a check.
    const int kind = garbage ? (chance(0.5) ? 0 : 4) : uniform(1, 3);
    // 0 is noise, 1 to 3 are the corrupt frames, and 4 falls through to the default, the frame cut
    // short.
    switch (kind) {
        case 0: {
            bytes.resize(static_cast<size_t>(uniform(1, 48)));
            for (auto& byte : bytes) byte = static_cast<uint8_t>(uniform(0, 255));
            // Now and then a header to resynchronise on, so that the parser's partial frames get
            // their share.
            if (chance(0.5)) bytes[static_cast<size_t>(uniform(0, static_cast<int>(bytes.size()) - 1))] = BoardEmulator::HEADER;
            what = "board garbage";
            break;
        }
        case 1: {
            bytes = BoardEmulator::wakeupFrame(uniform(0, 359), 0, board_->nextSequence());
            // The last byte is the checksum. One more makes it wrong, with 0xFF wrapping to 0x00,
            // while the rest of the frame stays well-formed.
            bytes.back() = static_cast<uint8_t>(bytes.back() + 1);
            what = "board corrupt frame";
            break;
        }
        case 2: {
            bytes = BoardEmulator::wakeupFrame(uniform(0, 359), 0, board_->nextSequence());
            bytes[1] = 0x02;
            // The checksum is made to fit the changed byte again, so that only the value of byte 1
            // can get the frame refused.
            bytes.back() = BoardEmulator::checksum(bytes, bytes.size() - 1);
            what = "board corrupt frame";
            break;
        }
        case 3: {
            // A frame that announces more payload than a receiver accepts, then some of it.
            const uint16_t length = static_cast<uint16_t>(uniform(static_cast<int>(BoardEmulator::MAX_DATA_LENGTH) + 1, 65535));
            // The length goes out low byte first: 0x1234 is sent as 0x34, 0x12.
            bytes = {BoardEmulator::HEADER, BoardEmulator::USER_ID, BoardEmulator::DEVICE_MESSAGE,
                     static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), 0x01, 0x00};
            for (int i = uniform(0, 64); i > 0; --i) bytes.push_back(static_cast<uint8_t>(uniform(0, 255)));
            what = "board corrupt frame";
            break;
        }
        default: {
            // A wake-up frame cut short: the rest never comes.
            bytes = BoardEmulator::wakeupFrame(uniform(0, 359), 0, board_->nextSequence());
            // Keeps at least one byte and drops at least one, so the frame has begun but is never
            // complete.
            bytes.resize(static_cast<size_t>(uniform(1, static_cast<int>(bytes.size()) - 1)));
            what = "board garbage";
            break;
        }
    }
    if (!board_->sendRaw(bytes)) return broke("the board could not send " + what);
    ++faults_[what];
    note(what);
    // Without this pause the bytes of the next wake-up could be taken as the rest of a partial
    // frame and the wake-up be lost.
    board_quiet_until_ = Clock::now() + BOARD_PAUSE;
    paceBoard();
    if (!absorb()) return false;
    for (size_t i = since; i < changeCount(); ++i) {
        if (timeline_.changes()[i].to == "AWAKENED") {
            return broke(what + " woke the robot: " + BoardEmulator::toHex(bytes));
        }
    }
    return true;
}

bool SoakDriver::boardHangup() {
    paceBoard();
    const auto down = std::chrono::milliseconds(uniform(200, 1000));
    ++faults_["board hang-up and return"];
    note("board hang-up for " + std::to_string(down.count()) + " ms");
    if (!board_->reset(down)) return broke("the board emulator could not come back after a hang-up");
    // Counted from the board's return, so the drawn down time is not part of what the link is
    // allowed.
    const auto back = Clock::now();
    if (!board_->connect(BOARD_RETURN_BOUND)) {
        return broke("the board link was not back " + std::to_string(BOARD_RETURN_BOUND.count()) +
                     " s after the board returned");
    }
    note("board back after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()) + " ms");
    // Nothing was absorbed during the hang-up and the reconnect, so this catches up on what parlen
    // wrote meanwhile.
    return absorb();
}

bool SoakDriver::soundServerRestart() {
    const auto down = std::chrono::milliseconds(uniform(500, 2000));
    ++faults_["sound server restart"];
    note("sound server away for " + std::to_string(down.count()) + " ms");
    const size_t from = sim_->output().size();
    // An answer left playing loses the rest of its audio: it ends with "speak_failed".
    ledger_.noteSoundFault();
    if (!stopSoundServer()) return broke("the sound card could not be stopped");
    const auto until = Clock::now() + down;
    while (Clock::now() < until && absorb()) std::this_thread::sleep_for(10ms);
    // Back first, whatever broke meanwhile: the card must run for the rest of the run.
    if (!startSoundServer()) return broke("the sound card did not come back");
    if (broken_) return false;
    const auto back = Clock::now();
    if (!sim_->output().waitFor("[Audio] The microphone (default) is back", MICROPHONE_RETURN_BOUND, from)) {
        return broke("the microphone was not back " + std::to_string(MICROPHONE_RETURN_BOUND.count()) +
                     " s after the sound server returned");
    }
    note("microphone back after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()) + " ms");
    return absorb();
}

// only_json is for frames between the pieces of an answer. It leaves out MORE, which holds a "tts"
// stop that would end the answer early, and the binary junk, which would mix with the answer's
// audio.
bool SoakDriver::sendMalformed(bool only_json) {
    static const std::vector<std::string> JSON_KINDS = {"not-json", "not-object", "no-type", "unknown-type",
                                                        "pong", "type-not-string", "text-not-string"};
    static const std::vector<std::string> MORE = {
        R"({"type":"tts","state":7})", R"({"type":"control"})", R"({"type":"asr"})", R"({"type":"stt","text":null})",
        R"({"type":"session_start","session_id":42})", R"({)", R"("type")", "", R"({"type":"tts","state":"stop"})"};
    std::string frame;
    // Without only_json the shares are 0.6 for the first list, 0.4 * 0.8 = 0.32 for the second and
    // 0.08 for binary junk.
    if (only_json || chance(0.6)) {
        frame = malformedFrame(JSON_KINDS[static_cast<size_t>(uniform(0, static_cast<int>(JSON_KINDS.size()) - 1))]);
    } else if (chance(0.8)) {
        frame = MORE[static_cast<size_t>(uniform(0, static_cast<int>(MORE.size()) - 1))];
    } else {
        // Binary junk outside an answer: the service must refuse it as audio.
        std::vector<uint8_t> junk(static_cast<size_t>(uniform(1, 300)));
        for (auto& byte : junk) byte = static_cast<uint8_t>(uniform(0, 255));
        ++faults_["malformed text frames"];
        sim_->backend().sendBinary(junk);
        return true;
    }
    ++faults_["malformed text frames"];
    sim_->backend().sendText(frame);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dialog parts

bool SoakDriver::wakeUp(double angle) {
    paceBoard();
    if (!absorb()) return false;
    const std::string before = timeline_.current();
    const size_t since = changeCount();
    const bool check_uplink = linkUp();
    sim_->backend().clearFrames();
    const auto woken = Clock::now();
    if (!board_->sendWakeup(angle, uniform(0, 5))) return broke("the board could not send a wake-up");
    last_wakeup_ = woken;
    const auto awakened = waitForChange("", "AWAKENED", 2000ms, since);
    if (!awakened) return broke("the wake-up (from " + before + ") was not taken: no AWAKENED within 2 s");
    // How this wake-up stood to the board library's pause after the previous one, for a breach to say.
    const auto since_previous = std::chrono::duration_cast<std::chrono::milliseconds>(woken - last_wakeup_taken_);
    const auto taken_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeline_.changes()[*awakened].at - woken);
    last_wakeup_taken_ = timeline_.changes()[*awakened].at;
    ++wakeups_taken_;
    if (before == "PLAYING_TTS") ++events_["wake-up during an answer"];
    if (check_uplink) {
        const int64_t woken_us = microseconds(woken);
        auto uplink = [woken_us](const ReceivedFrame& f) { return f.binary && f.opus_samples > 0 && f.steady_us >= woken_us; };
        if (!sim_->backend().waitForFrame(uplink, 2s)) {
            return broke("no uplink audio reached the backend within 2 s of the wake-up (from " + before + ")");
        }
        int64_t first = std::numeric_limits<int64_t>::max();
        for (const auto& frame : sim_->backend().frames()) {
            if (uplink(frame)) first = std::min(first, frame.steady_us);
        }
        const double took = static_cast<double>(first - woken_us) / 1000.0;
        uplink_ms_.push_back(took);
        if (took > std::chrono::duration<double, std::milli>(options_.uplink_limit).count()) {
            std::ostringstream text;
            text << std::fixed << std::setprecision(1) << "wake-up (from " << before << ") to the first uplink audio took "
                 << took << " ms, more than " << options_.uplink_limit.count() << " ms (sent " << since_previous.count()
                 << " ms after parlen took the previous wake-up, taken " << taken_after.count() << " ms after sending)";
            return broke(text.str());
        }
        std::ostringstream text;
        text << "wake " << angle << " from " << before << ", uplink " << std::fixed << std::setprecision(0) << took << " ms";
        note(text.str());
    } else {
        note("wake " + std::to_string(static_cast<int>(angle)) + " from " + before + " (backend away)");
    }
    if (!waitForChange("AWAKENED", "LISTENING", 2000ms, *awakened)) {
        return broke("AWAKENED did not lead to LISTENING within 2 s");
    }
    return true;
}

// Running out of time is no failure here: the ledger judges a missing "speak_finish" when the
// answer's window closes.
bool SoakDriver::waitForOwedSpeakFinish() {
    const auto deadline = Clock::now() + 1500ms;
    while (absorb() && ledger_.owesSpeakFinish() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return !broken_;
}

bool SoakDriver::waitForAnswerEnd(size_t playing_index) {
    // 6800 ms for the state plus 1000 ms makes 7800 ms. The extra second lets timeline_, which
    // holds the plain bound, report an overlong answer first.
    const auto bound = STATE_BOUNDS.at("PLAYING_TTS") + 1000ms;
    if (!waitForChange("PLAYING_TTS", "", bound, playing_index + 1)) {
        return broke("answer " + std::to_string(answers_) + " did not end within " + std::to_string(bound.count()) + " ms");
    }
    return true;
}

// Sends one answer and follows it as far as the plan says. True also covers an answer that was
// skipped or lost with its link; false means that broken_ is set.
bool SoakDriver::answer(const AnswerPlan& plan) {
    if (!linkUp()) {
        if (backend_refusing_) return true;  // nobody to answer
        if (!waitForLink(RECONNECT_BOUND, "before an answer")) return false;
    }
    // The previous answer's "speak_finish" must be in before ledger_.open moves the window, or it
    // would be counted for the new answer.
    if (!waitForOwedSpeakFinish()) return false;
    if (!waitUntilListening(1500ms)) {
        note("answer skipped: the dialog had ended");
        return !broken_;
    }
    auto& backend = sim_->backend();
    backend.sendText(asrMessage("what can you tell me number " + std::to_string(answers_), session_));
    ++answers_;
    const std::string name = std::to_string(turn_) + "." + std::to_string(answers_);
    const auto sent = Clock::now();
    // open judges the previous answer, so a message returned here is about that one. The time was
    // taken before the "tts" start goes out, so no "speaking" of the new answer can fall before
    // its window.
    if (auto wrong = ledger_.open(sent, name)) return broke(*wrong);
    if (pings_off_) ledger_.noteLinkFault();  // its watchdog may drop the link while this plays
    const size_t since = changeCount();
    // Kept to find out later whether the link that carried this answer has closed, even if a newer
    // one is up by then.
    const int sent_on = newest_connection_;
    backend.sendText(ttsMessage("start", plan.farewell ? "Okay, goodbye!" : "Here is what I found.", session_));

    const std::vector<uint8_t>& mp3 = plan.long_answer ? long_answer_ : short_answer_;
    std::vector<std::vector<uint8_t>> pieces;
    std::string how;
    std::string error;
    switch (plan.cut) {
        case Cut::PACKED:
            pieces = cutMp3(mp3, *Mp3Chunking::parse("packed 4096", error));
            how = "whole";
            break;
        case Cut::RANDOM_PIECES:
            // The chunker's seed is drawn from the turn's generator, so that a repeated run cuts
            // the same pieces.
            pieces = cutMp3(mp3, *Mp3Chunking::parse("random 700 " + std::to_string(uniform(0, 1 << 30)), error));
            how = "random pieces";
            break;
        case Cut::TRUNCATED: {
            // At least one byte is kept and at least one is missing: for 2000 bytes the cut lies
            // between 1 and 1999.
            const int at = uniform(1, static_cast<int>(mp3.size()) - 1);
            const std::vector<uint8_t> prefix(mp3.begin(), mp3.begin() + at);
            pieces = cutMp3(prefix, *Mp3Chunking::parse("random 900 " + std::to_string(uniform(0, 1 << 30)), error));
            how = "cut at byte " + std::to_string(at) + " of " + std::to_string(mp3.size());
            ++faults_["MP3 cut at a random byte"];
            break;
        }
        // pieces stays empty, so the send loop does nothing and only the "tts" messages go out.
        case Cut::NO_AUDIO:
            how = "no audio";
            ++faults_["answer without audio"];
            break;
    }
    size_t send_count = pieces.size();
    // Holds back at least one piece, so that the drop falls inside the answer: of 12 pieces, 1 to
    // 11 are sent.
    if (plan.drop_midway && pieces.size() > 1) {
        send_count = static_cast<size_t>(uniform(1, static_cast<int>(pieces.size()) - 1));
    }
    for (size_t i = 0; i < send_count; ++i) {
        backend.sendBinary(pieces[i]);
        if (plan.malformed_between && chance(0.3)) sendMalformed(true);
    }
    // An answer to be dropped gets no marker, as it would tell parlen that the audio was complete.
    if (plan.end_marker && !plan.drop_midway) backend.sendText(ttsMessage("stop", "", session_));
    note(std::string("answer ") + name + " " + (plan.long_answer ? "long" : "short") + ", " + how +
         (plan.end_marker ? ", marker" : "") + (plan.farewell ? ", farewell" : "") +
         (plan.malformed_between ? ", malformed frames" : ""));

    const auto playing = waitForChange("", "PLAYING_TTS", 2000ms, since);
    if (!playing) {
        // Only a lost link excuses the missing PLAYING_TTS. Both tests are needed: after a quick
        // reconnect linkUp is true again, although the link that carried the answer is gone.
        if (!broken_ && (closed_.count(sent_on) || !linkUp())) {
            // Sent on a link that went down meanwhile (a silent backend's link is dropped by the
            // service's watchdog): the answer never arrived.
            ledger_.noteLinkFault();
            note("answer " + name + " lost with the link");
            return true;
        }
        return broke("answer " + name + ": its \"tts\" start did not open PLAYING_TTS within 2 s");
    }
    if (plan.drop_midway) {
        const auto until = Clock::now() + std::chrono::milliseconds(uniform(50, 400));
        while (Clock::now() < until && absorb()) std::this_thread::sleep_for(5ms);
        // Read just before the drop, so that waitForDropped waits for this link and not for the
        // one that replaces it.
        const int dropped = newest_connection_;
        backend.dropConnection();
        // Must be noted before the answer is judged, since its "speak_finish" may be lost with the
        // link.
        ledger_.noteLinkFault();
        ++faults_["backend drop mid-answer"];
        note("dropped after " + std::to_string(send_count) + " of " + std::to_string(pieces.size()) + " pieces");
        if (!waitForDropped(dropped)) return false;
    }
    // The answer stays the current one in ledger_; it is judged when the next answer opens or when
    // run closes the ledger.
    if (plan.leave_playing) {
        // The next turn's wake-up comes while this plays (or just after it ended).
        const auto until = Clock::now() + std::chrono::milliseconds(uniform(100, 900));
        while (Clock::now() < until && absorb()) std::this_thread::sleep_for(5ms);
        return !broken_;
    }
    if (!waitForAnswerEnd(*playing)) return false;
    // The answer may end before the link is back, and what follows needs the link.
    if (plan.drop_midway && !waitForLink(RECONNECT_BOUND, "after the backend dropped mid-answer")) return false;
    return waitForOwedSpeakFinish();
}

// SKIPPED means that nothing was sent. stopDuringWalk has to tell this from SENT before it may
// expect the robot to act.
SoakDriver::Control SoakDriver::control(const std::string& text, bool expect_commands) {
    if (!linkUp() || !waitUntilListening(1500ms)) {
        note("control skipped");
        return broken_ ? Control::BROKEN : Control::SKIPPED;
    }
    return sendControl(text, expect_commands) ? Control::SENT : Control::BROKEN;
}

bool SoakDriver::sendControl(const std::string& text, bool expect_commands) {
    const size_t since = changeCount();
    // Both marks are taken before the text is sent; otherwise a quick reaction would lie before
    // them and be missed.
    const size_t from_line = sim_->output().size();
    sim_->backend().sendText(controlMessage(text, session_));
    note("control \"" + text + "\"");
    ++events_["control text"];
    // A text without a runnable command is recognised by its log line, as no visit to
    // EXECUTING_CONTROL is expected for it.
    if (!expect_commands) {
        if (!sim_->output().waitFor("No valid commands parsed from: " + text, 2s, from_line)) {
            return broke("the control text \"" + text + "\" holds no command it may run, but was not refused");
        }
        // The wait on the output did not run absorb, so the lines, records and journal entries of
        // that time are taken in now.
        return absorb();
    }
    const auto executing = waitForChange("", "EXECUTING_CONTROL", 2000ms, since);
    if (!executing) {
        // Silence can end the dialog between the check for LISTENING and the arrival of the text,
        // which is no failure.
        if (timeline_.current() == "IDLE") {
            note("control refused: the dialog had ended");
            return !broken_;
        }
        return broke("the control text \"" + text + "\" did not lead to EXECUTING_CONTROL within 2 s");
    }
    const auto after = waitForChange("EXECUTING_CONTROL", "", 2000ms, *executing + 1);
    if (!after) return broke("EXECUTING_CONTROL did not end within 2 s");
    const StateChange& change = timeline_.changes()[*after];
    if (change.to == "LISTENING") return true;
    // The silence time-out may fall due just as the control text arrives: it ends the dialog.
    if (change.to == "IDLE" && change.reason == "silence_timeout") {
        note("the dialog ended on silence while the control text ran");
        return true;
    }
    return broke("EXECUTING_CONTROL led to " + change.to + " (reason " + change.reason + "), not back to LISTENING");
}

// Starts a walk and sends "stop" into it. The robot is held to stopping only when the walk was
// seen in the journal, the "stop" was really sent and the dialog had not ended.
bool SoakDriver::stopDuringWalk() {
    ++events_["stop during a walk"];
    // Asks for the longest walk allowed, 3 s, so that it is still under way when "stop" follows a
    // few hundred milliseconds after it was seen.
    const Control walk = control("forward," + std::to_string(MOTION_CAP_S), true);
    if (walk == Control::BROKEN) return false;
    // A motion still running from an earlier turn is no walk of this one.
    if (walk == Control::SKIPPED) return true;
    // Walking starts once the robot has done what it had queued before.
    const auto deadline = Clock::now() + 1000ms;
    // Only a positive x counts as this walk, so a turn or a step backwards left over from earlier
    // commands does not pass for it.
    auto walking = [&] { return motion_.moving() && motion_.velocity().value("x", 0.0) > 0.0; };
    while (absorb() && !walking() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const bool walked = walking();
    if (walked) {
        const auto until = Clock::now() + std::chrono::milliseconds(uniform(100, 400));
        while (Clock::now() < until && absorb()) std::this_thread::sleep_for(5ms);
    } else {
        note("walk not started yet: stop drops it from the queue");
    }
    if (broken_) return false;
    // Counted before "stop" goes out, so that an emergency stop of an earlier turn is not taken
    // for this one.
    const int stops_before = motion_.emergencyStops();
    const Control stop = control("stop", true);
    if (stop == Control::BROKEN) return false;
    if (stop == Control::SKIPPED) return true;  // no "stop" was sent: the walk runs to its cap
    if (timeline_.current() == "IDLE") return true;  // the dialog ended first: the stop was not for it
    if (!walked) return true;
    const auto stop_deadline = Clock::now() + 1000ms;
    // Both signs must show: a new emergency stop in the journal and the zero move that ends the
    // motion. The loop goes on while either is lacking.
    while (absorb() && (motion_.moving() || motion_.emergencyStops() == stops_before) && Clock::now() < stop_deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (broken_) return false;
    if (motion_.emergencyStops() == stops_before) return broke("\"stop\" during a walk did not stop the robot within 1 s");
    if (motion_.moving()) return broke("the walk was still running 1 s after \"stop\"");
    return true;
}

// Plays one round of the dialog: perhaps malformed frames, then either a control text or an
// answer. last marks the final round of the turn, the only one that may say farewell, because the
// dialog is over after it.
bool SoakDriver::exchange(bool last) {
    // True when the constructor planned the kind for this turn. It holds for each exchange of the
    // turn, so a forced answer fault can be injected more than once.
    auto forced = [&](const std::string& kind) {
        const auto& turns = forced_[kind];
        return std::find(turns.begin(), turns.end(), turn_) != turns.end();
    };
    if (chance(0.1) || forced("malformed text frames")) {
        if (linkUp() && waitUntilListening(500ms)) {
            for (int i = uniform(1, 3); i > 0; --i) sendMalformed(false);
            note("malformed frames");
        }
    }
    // A planned answer fault must not be displaced by a control text, which would return before an
    // answer is made.
    const bool answer_fault_due = forced("backend drop mid-answer") || forced("answer without audio") ||
                                  forced("MP3 cut at a random byte") || (last && forced("farewell"));
    const int roll = uniform(0, 99);
    if (!answer_fault_due && roll < 15) {
        // The flag tells whether the text should reach EXECUTING_CONTROL. "forward,5" asks for
        // more than the cap of 3 s and should be refused, whereas a list that holds at least one
        // good command still runs.
        static const std::vector<std::pair<std::string, bool>> CONTROLS = {
            {"forward,1", true},           {"backward,1", true},         {"turn_left,45", true},
            {"turn_right,30;wave", true},  {"left,1;right,1", true},     {"shake_head", true},
            {"forward,1;forward,9;turn_left,20", true},                  {"navigate:kitchen", true},
            {"forward,5", false},          {"dance", false},             {"turn_left,400", false},
        };
        const auto& [text, runs] = CONTROLS[static_cast<size_t>(uniform(0, static_cast<int>(CONTROLS.size()) - 1))];
        return control(text, runs) != Control::BROKEN;
    }
    if (chance(0.3) && waitUntilListening(500ms)) {
        // The user says something before the answer comes.
        if (!sim_->speak(speech_wav_)) return broke("paplay could not speak into the microphone");
        note("spoke");
    }
    AnswerPlan plan;
    plan.long_answer = chance(0.25);
    plan.end_marker = chance(0.6);
    const int cut = uniform(0, 99);
    // Of the 100 rolls, 0 to 54 send the file whole, 55 to 74 in random pieces, 75 to 89 cut
    // short, and 90 to 99 send no audio.
    plan.cut = cut < 55 ? Cut::PACKED : cut < 75 ? Cut::RANDOM_PIECES : cut < 90 ? Cut::TRUNCATED : Cut::NO_AUDIO;
    if (forced("answer without audio")) plan.cut = Cut::NO_AUDIO;
    if (forced("MP3 cut at a random byte")) plan.cut = Cut::TRUNCATED;
    plan.malformed_between = chance(0.1);
    // Not while the pings go unanswered: parlen is then about to drop the link itself, and the two
    // faults could not be told apart.
    plan.drop_midway = !pings_off_ && (chance(0.04) || forced("backend drop mid-answer"));
    if (plan.drop_midway) {
        // A long answer in random pieces, whatever was rolled before, gives the drop pieces to
        // hold back.
        plan.long_answer = true;
        plan.cut = Cut::RANDOM_PIECES;
    }
    // A dropped answer does not arrive whole, so it cannot be relied on to end the dialog.
    plan.farewell = last && !plan.drop_midway && (chance(0.08) || forced("farewell"));
    if (plan.farewell) ++events_["farewell"];
    return answer(plan);
}

bool SoakDriver::endDialog(Ending ending) {
    switch (ending) {
        // Neither needs an action: one leaves the dialog open for the next wake-up to cut into,
        // the other finds it already over.
        case Ending::LISTENING:
        case Ending::FAREWELL:
            return !broken_;
        case Ending::SILENCE: {
            ++events_["silence ending"];
            if (!absorb()) return false;
            // If the dialog is already over, no further change to IDLE would come and the wait
            // below would fail.
            if (timeline_.current() == "IDLE") return true;
            // 5500 + 6800 = 12300 ms, room for one full listening and one full answer.
            const auto bound = STATE_BOUNDS.at("LISTENING") + STATE_BOUNDS.at("PLAYING_TTS");
            if (!waitForChange("", "IDLE", bound, changeCount())) {
                return broke("the dialog did not end on silence within " + std::to_string(bound.count()) + " ms");
            }
            note("ended on silence");
            return true;
        }
        case Ending::PLAYING: {
            // With no link there is nobody to send the answer, so the dialog is left as it is.
            if (!linkUp()) return !broken_;
            AnswerPlan plan;
            plan.long_answer = true;
            plan.end_marker = chance(0.5);
            plan.cut = chance(0.7) ? Cut::PACKED : Cut::RANDOM_PIECES;
            plan.leave_playing = true;
            return answer(plan);
        }
    }
    return !broken_;
}

bool SoakDriver::beforeWakeup(int, bool& link_fault_open, bool& pings_off) {
    auto want = [&](const std::string& kind, double p) {
        const auto& turns = forced_[kind];
        return chance(p) || std::find(turns.begin(), turns.end(), turn_) != turns.end();
    };
    if (want("board garbage", 0.04) && !boardFault(true)) return false;
    if (want("board corrupt frame", 0.04) && !boardFault(false)) return false;
    if (want("board hang-up and return", 0.01) && !boardHangup()) return false;
    if (want("sound server restart", 0.01) && !soundServerRestart()) return false;
    if (!linkUp() && !waitForLink(RECONNECT_BOUND, "after the last turn")) return false;
    if (want("backend unreachable", 0.01)) {
        sim_->backend().setRefusing(true);
        backend_refusing_ = true;
        sim_->backend().dropConnection();
        ledger_.noteLinkFault();
        unreachable_until_ = Clock::now() + std::chrono::milliseconds(uniform(1000, 3000));
        ++faults_["backend unreachable"];
        note("backend unreachable");
        link_fault_open = true;
    } else if (want("backend silent to pings", 0.01)) {
        sim_->backend().setAnswerPings(false);
        pings_off_ = true;
        pings_off_at_ = Clock::now();
        silent_connection_ = newest_connection_;
        ledger_.noteLinkFault();
        ++faults_["backend silent to pings"];
        note("backend silent to pings");
        pings_off = true;
    }
    return absorb();
}

// Ends the backend fault opened by beforeWakeup and waits for a standing link, so that the next
// turn does not inherit it.
bool SoakDriver::afterTurn(bool link_fault_open, bool pings_off) {
    // The end of the outage was fixed when it began, so a turn that took longer adds no wait here.
    if (link_fault_open) {
        while (Clock::now() < unreachable_until_ && absorb()) std::this_thread::sleep_for(10ms);
        if (broken_) return false;
        sim_->backend().setRefusing(false);
        // linkUp stays false while this is set, so it must be cleared before waiting for the link.
        backend_refusing_ = false;
        if (!waitForLink(RECONNECT_BOUND, "after the backend became reachable again")) return false;
    }
    if (pings_off) {
        // Counted from when the pings stopped, not from now: 3 * 1 + 3 = 6 s, part of which the
        // turn has already used.
        const auto deadline = pings_off_at_ + SILENT_PINGS_BOUND;
        while (absorb() && !closed_.count(silent_connection_) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (broken_) return false;
        if (!closed_.count(silent_connection_)) {
            return broke("the backend stopped answering pings, but the link was still up " +
                         std::to_string(SILENT_PINGS_BOUND.count()) + " s later");
        }
        // Pongs resume only after the drop was seen; earlier ones would keep the link alive and
        // hide whether parlen notices the silence.
        sim_->backend().setAnswerPings(true);
        pings_off_ = false;
        // A link that opened while the pings went unanswered may still miss its pong deadline, and
        // the next turn must not send its texts into a link about to drop. It is safe once a newer
        // link has opened, or once it has had two pings since and is still up (a ping that came
        // as the answers resumed may have gone unanswered; the second was answered, and its pong
        // starts the watchdog again); the pong deadline bounds the wait.
        const int resumed_link = newest_connection_;
        // With 7 pings counted at this point, the link counts as settled at 9.
        const int pings_at_resume = sim_->backend().pingsReceived(resumed_link);
        auto settled = [&] {
            return newest_connection_ != resumed_link ||
                   (!closed_.count(resumed_link) && sim_->backend().pingsReceived(resumed_link) >= pings_at_resume + 2);
        };
        // 3 * 1 + 1 = 4 s. Running out is no failure by itself, as the waitForLink below decides
        // whether a usable link is there.
        const auto give_up = Clock::now() + std::chrono::seconds(3 * HEARTBEAT_S + 1);
        while (absorb() && !settled() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
        if (broken_) return false;
        if (!waitForLink(RECONNECT_BOUND, "after the silent backend's link was dropped")) return false;
    }
    return absorb();
}

// Runs the steps of a turn in a fixed order: faults, the wake-up, a walk or some exchanges, the
// ending, and the repair of a backend fault. It leaves at the first step that returns false.
bool SoakDriver::runTurn(int turn) {
    turn_ = turn;
    turn_notes_.clear();
    // A generator of its own per turn: what a turn does depends only on the seed and its number,
    // not on how earlier turns went.
    random_.seed(options_.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(turn));
    session_ = "soak-" + std::to_string(turn);
    auto forced = [&](const std::string& kind) {
        const auto& turns = forced_[kind];
        return std::find(turns.begin(), turns.end(), turn) != turns.end();
    };

    bool link_fault_open = false;
    bool pings_off = false;
    if (!beforeWakeup(turn, link_fault_open, pings_off)) return false;

    // A "stop" sent while the backend ignores pings may go down with the link that parlen drops
    // for it; no robot hears a command its backend sent into a dead link.
    const bool walk_stop = !link_fault_open && !pings_off && (chance(0.05) || forced("stop during a walk"));
    // A walk to be stopped starts from the angle that asks for no turn, so that turning towards
    // the speaker does not delay it.
    double angle = BOARD_ANGLE_AHEAD;
    if (!walk_stop) {
        const int roll = uniform(0, 99);
        // A quarter of the rolls come from straight ahead, 60 in 100 from within 40 degrees of it
        // and the other 15 from anywhere.
        angle = roll < 25 ? BOARD_ANGLE_AHEAD : roll < 85 ? BOARD_ANGLE_AHEAD + uniform(-40, 40) : uniform(0, 359);
    }
    if (!wakeUp(angle)) return false;

    bool farewell = false;
    if (walk_stop) {
        if (!stopDuringWalk()) return false;
    } else if (!link_fault_open) {
        // The two chances are independent, so a turn has one to three exchanges, and at least two
        // when the follow-up is forced.
        int exchanges = 1;
        if (chance(0.35) || forced("multi-turn follow-up")) ++exchanges;
        if (chance(0.15)) ++exchanges;
        if (exchanges > 1) ++events_["multi-turn follow-up"];
        for (int i = 0; i < exchanges; ++i) {
            if (!exchange(i == exchanges - 1)) return false;
            if (timeline_.current() == "IDLE") {
                farewell = true;  // a farewell (or silence) has ended the dialog already
                break;
            }
        }
    }

    Ending ending = Ending::LISTENING;
    // Without a forced ending, 0 to 19 wait for silence, 20 to 39 leave an answer playing and the
    // rest leave the dialog listening. A dialog that is already over comes first, and with the
    // backend away only silence can end one.
    const int roll = uniform(0, 99);
    if (farewell) {
        ending = Ending::FAREWELL;
    } else if (forced("silence ending") || roll < 20 || link_fault_open) {
        ending = Ending::SILENCE;
    } else if (forced("wake-up during an answer") || roll < 40) {
        ending = Ending::PLAYING;
    }
    if (!endDialog(ending)) return false;
    return afterTurn(link_fault_open, pings_off);
}

// ---------------------------------------------------------------------------------------------
// Figures at quiet points

std::optional<SoakDriver::Quiet> SoakDriver::quietPoint(const char* when) {
    // The dialog ends by itself (an answer plays out, silence ends the listening), and the robot
    // finishes what it was given; only then are two points of the run alike.
    const auto bound = STATE_BOUNDS.at("LISTENING") + STATE_BOUNDS.at("PLAYING_TTS") + 2000ms;
    // 5500 + 6800 + 2000 = 14300 ms from now, the longest a dialog in any phase may take to reach
    // IDLE.
    const auto deadline = Clock::now() + bound;
    while (absorb() && timeline_.current() != "IDLE" && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (broken_) return std::nullopt;
    if (timeline_.current() != "IDLE") {
        broke(std::string("the dialog did not return to IDLE ") + when);
        return std::nullopt;
    }
    // Both readings must be taken with the link standing, as a missing connection would change the
    // count of descriptors.
    if (!waitForLink(RECONNECT_BOUND, when)) return std::nullopt;
    if (!waitForOwedSpeakFinish()) return std::nullopt;
    // Gestures pause the robot's worker for 2 s without a journal entry.
    const auto robot_deadline = Clock::now() + 20s;
    // A journal silent for 2500 ms outlasts such a pause, so the robot then has nothing left to
    // do. After 20 s the figures are taken regardless.
    while (absorb() && (motion_.moving() || monoMs(Clock::now()) - motion_.lastEntryMs() < 2500.0) &&
           Clock::now() < robot_deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (broken_) return std::nullopt;
    // The smallest counts over a few seconds: the prompts' playback stream and the short-lived
    // threads of a dialog step come and go.
    Quiet quiet;
    quiet.sample = probe_->sample();
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && absorb()) {
        std::this_thread::sleep_for(100ms);
        const ProcessSample now = probe_->sample();
        quiet.sample.file_descriptors = std::min(quiet.sample.file_descriptors, now.file_descriptors);
        quiet.sample.threads = std::min(quiet.sample.threads, now.threads);
        // Memory takes the last reading instead of the smallest, after the process has rested for
        // the whole 3 s.
        quiet.sample.resident_kib = now.resident_kib;
    }
    if (broken_) return std::nullopt;
    // Read next to the time below, so that processor time and wall time cover the same span when
    // run divides them.
    quiet.cpu_seconds = probe_->cpuSeconds();
    quiet.at = Clock::now();
    return quiet;
}

// ---------------------------------------------------------------------------------------------

// parlen's own figures, as a fleet would see them. The file is written every second and read
// after the run's quiet end (three seconds without a step), so it holds every event of the run.
bool SoakDriver::compareMetricsFile(const std::filesystem::path& file, bool check) {
    const std::string text = parlen::test::readText(file);
    const auto value = [&text](const std::string& series) {
        return parlen::test::sampleValue(text, series).value_or(0.0);
    };
    std::cout << "From parlen's metrics file: answers";
    for (const char* end : {"played", "interrupted", "timed_out", "link_lost"}) {
        std::cout << " " << end << " " << value(std::string("parlen_answers_total{end=\"") + end + "\"}");
    }
    double wakeups = 0;
    for (const char* state : {"IDLE", "AWAKENED", "LISTENING", "WAITING_TTS", "PLAYING_TTS",
                              "EXECUTING_CONTROL", "INTERRUPTED"}) {
        wakeups += value(std::string("parlen_wakeups_total{from_state=\"") + state + "\"}");
    }
    const double uplinks = value("parlen_wakeup_to_uplink_seconds_count");
    std::cout << "; wake-ups " << wakeups << "; wake-up -> first uplink sent n=" << uplinks << ", mean "
              << (uplinks > 0 ? 1000.0 * value("parlen_wakeup_to_uplink_seconds_sum") / uplinks : 0.0)
              << " ms; backend reconnections " << value("parlen_backend_reconnections_total")
              << ", board link losses " << value("parlen_board_link_losses_total") << ", stalls "
              << value("parlen_executor_stalls_total") << "\n";
    if (!check) {
        return true;
    }
    SoakAccount own;
    own.wakeups = wakeups_taken_;
    own.uplinks_timed = static_cast<int>(uplink_ms_.size());
    own.connections = newest_connection_;
    own.board_hangups = faults_["board hang-up and return"];
    own.answers = &ledger_;
    const auto wrong = metricsDisagreements(own, value);
    for (const auto& line : wrong) {
        std::cout << "  disagrees with the soak: " << line << "\n";
    }
    return wrong.empty() || broke("parlen's metrics file disagrees with the soak: " + wrong.front());
}

std::filesystem::path SoakDriver::keepFailedRun() {
    // The next run in the same work dir starts by removing sim/: a failed run's records are
    // copied aside, the newest as failed-1, and only the last few are kept.
    const auto kept = [this](int n) { return options_.work_dir / ("failed-" + std::to_string(n)); };
    std::error_code error;
    std::filesystem::remove_all(kept(KEPT_FAILED_RUNS), error);
    for (int n = KEPT_FAILED_RUNS - 1; n >= 1; --n) {
        if (std::filesystem::exists(kept(n), error)) std::filesystem::rename(kept(n), kept(n + 1), error);
    }
    // Links stay links: the board's is to a pseudo-terminal.
    std::filesystem::copy(options_.work_dir / "sim", kept(1),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
    if (error) {
        std::cerr << "parlen-soak: the failed run's records could not be copied to " << kept(1).string() << ": "
                  << error.message() << "\n";
        return options_.work_dir / "sim";
    }
    return kept(1);
}

int SoakDriver::run() {
    std::cout << "parlen-soak: seed " << options_.seed << ", " << options_.turns << " turns, work dir "
              << options_.work_dir.string() << std::endl;
    if (!setUp()) return 2;
    const auto started = Clock::now();
    const int warm_up = std::min(20, std::max(1, options_.turns / 3));
    std::optional<Quiet> warm;
    int turn = 1;
    const int progress_every = std::max(10, options_.turns / 20);
    for (; turn <= options_.turns; ++turn) {
        const bool ok = runTurn(turn);
        if (options_.verbose || !ok) {
            std::cout << "turn " << turn << ": " << turn_notes_ << std::endl;
        }
        if (!ok) break;
        if (turn == warm_up) {
            warm = quietPoint("after the warm-up");
            if (!warm) break;
        }
        if (turn % progress_every == 0 && turn < options_.turns) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            std::cout << "  turn " << turn << "/" << options_.turns << ", " << std::fixed << std::setprecision(1)
                      << seconds << " s (" << seconds / turn << " s per turn)" << std::endl;
        }
    }
    const int turns_done = std::min(turn, options_.turns);
    const double run_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::optional<Quiet> end;
    if (!broken_) {
        end = quietPoint("at the end");
    }
    if (!broken_) {
        if (auto wrong = ledger_.close()) broke(*wrong);
    }

    std::cout << std::fixed << std::setprecision(1);
    std::cout << "\nSoak: " << turns_done << " turns in " << run_seconds << " s (" << run_seconds / turns_done
              << " s per turn), seed " << options_.seed << "\n";
    std::cout << "Faults injected:\n";
    for (const auto& kind : FAULT_KINDS) {
        std::cout << "  " << std::left << std::setw(30) << kind << std::right << std::setw(6) << faults_[kind] << "\n";
    }
    std::cout << "Dialog events:\n";
    for (const auto& [kind, count] : events_) {
        std::cout << "  " << std::left << std::setw(30) << kind << std::right << std::setw(6) << count << "\n";
    }
    std::cout << "  " << std::left << std::setw(30) << "answers" << std::right << std::setw(6) << answers_ << "\n";
    std::cout << "Wake-up -> first uplink audio at the backend (n=" << uplink_ms_.size() << "): median "
              << percentile(uplink_ms_, 0.5) << " ms, p95 " << percentile(uplink_ms_, 0.95) << " ms, max "
              << percentile(uplink_ms_, 1.0) << " ms (limit " << options_.uplink_limit.count() << " ms)\n";
    // Only a run that got to its quiet end has a file that holds all of it.
    compareMetricsFile(options_.work_dir / "parlen.prom", !broken_);
    std::cout << "Longest time in a state:";
    for (const auto& [state, lasted] : timeline_.longest()) {
        if (state != "IDLE") std::cout << " " << state << " " << lasted.count() << " ms;";
    }
    std::cout << "\nRobot: " << motion_.motions() << " motions, longest " << motion_.longestMs() << " ms (cap "
              << MOTION_CAP_S * 1000 << " ms), " << motion_.emergencyStops() << " emergency stops\n";
    bool limits_ok = true;
    if (warm && end) {
        const int64_t growth = end->sample.resident_kib - warm->sample.resident_kib;
        std::cout << "Resident memory: " << warm->sample.resident_kib << " KiB after turn " << warm_up << ", "
                  << end->sample.resident_kib << " KiB at the end, growth " << growth << " KiB";
        if (options_.sanitized) {
            std::cout << " (not checked: parlen runs under a sanitizer, whose own memory use says nothing about leaks)\n";
        } else {
            std::cout << " (limit " << RESIDENT_GROWTH_LIMIT_KIB << " KiB)\n";
            if (growth >= RESIDENT_GROWTH_LIMIT_KIB) {
                limits_ok = false;
                broke("resident memory grew by " + std::to_string(growth) + " KiB");
            }
        }
        std::cout << "Open file descriptors: " << warm->sample.file_descriptors << " after the warm-up, "
                  << end->sample.file_descriptors << " at the end\n";
        std::cout << "Threads: " << warm->sample.threads << " after the warm-up, " << end->sample.threads
                  << " at the end\n";
        if (end->sample.file_descriptors > warm->sample.file_descriptors) {
            limits_ok = false;
            broke("open file descriptors grew from " + std::to_string(warm->sample.file_descriptors) + " to " +
                  std::to_string(end->sample.file_descriptors));
        }
        if (end->sample.threads > warm->sample.threads) {
            limits_ok = false;
            broke("threads grew from " + std::to_string(warm->sample.threads) + " to " +
                  std::to_string(end->sample.threads));
        }
        const double wall = std::chrono::duration<double>(end->at - warm->at).count();
        std::cout << "CPU share of parlen: " << 100.0 * (end->cpu_seconds - warm->cpu_seconds) / wall
                  << " % of one core (turn " << warm_up << " to the end)\n";
    }

    if (sim_ && sim_->parlenRunning()) {
        const int status = sim_->stop(SIGTERM, 20s);
        if (status != 15 && !broken_) broke("parlen did not stop cleanly on SIGTERM: exit status " + std::to_string(status));
    }
    if (broken_) {
        const std::filesystem::path logs = keepFailedRun();
        std::cout << "\nparlen-soak: FAILED at turn " << turns_done << " (seed " << options_.seed << "): " << *broken_
                  << "\n  logs: " << logs.string() << " (bin/stdout.txt, logs/parlen.log, "
                  << "robot_journal.jsonl, backend_frames.jsonl)\n  again: parlen-soak --seed " << options_.seed
                  << " --turns " << options_.turns << std::endl;
        return 1;
    }
    std::cout << "\nparlen-soak: PASSED" << (limits_ok ? "" : " (limits broken)") << std::endl;
    return 0;
}

}  // namespace parlen::sim
