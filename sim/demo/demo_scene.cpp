#include "demo_scene.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "audio/mp3_stream.h"
#include "clock.h"
#include "sound/sound_files.h"
#include "support/wait.h"

namespace parlen::sim {

using namespace std::chrono_literals;

namespace {

// Returns what follows the marker wherever it stands in the line, so any prefix before it is
// dropped. The result is empty both when the marker is absent and when nothing follows it; callers
// that must tell these apart have to search for the marker themselves.
std::string afterMarker(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    return at == std::string::npos ? "" : line.substr(at + marker.size());
}

// The length of the answer's stretches that are matched in the speaker's recording: long enough to
// hold speech and not a near-silence that matches anywhere quiet.
constexpr size_t STRETCH = 800;
// How far before the answer's last audible sample the stretch that finds its end stops.
constexpr size_t TAIL = 320;

bool audible(int16_t sample) {
    return sample != 0;
}

// Where `length` samples of `answer` from `in_answer` on first appear in `recording` at or after
// `from`. The speaker records the samples played, so a stretch matches where it sounded to within
// the sound server's rounding, and nowhere else.
std::optional<size_t> findStretch(const std::vector<int16_t>& recording, size_t from,
                                  const std::vector<int16_t>& answer, size_t in_answer, size_t length) {
    int64_t energy = 0;
    for (size_t i = 0; i < length; ++i) {
        energy += int64_t{answer[in_answer + i]} * answer[in_answer + i];
    }
    const int64_t tolerance = energy / 100 + static_cast<int64_t>(length);
    for (size_t at = from; at + length <= recording.size(); ++at) {
        int64_t difference = 0;
        for (size_t i = 0; i < length && difference <= tolerance; ++i) {
            const int64_t d = int64_t{recording[at + i]} - answer[in_answer + i];
            difference += d * d;
        }
        if (difference <= tolerance) {
            return at;
        }
    }
    return std::nullopt;
}

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

DemoScene::DemoScene(std::filesystem::path parlen_executable, std::filesystem::path work_dir)
    : parlen_executable_(std::move(parlen_executable)), work_dir_(std::move(work_dir)) {}

// Hands ok back so that a caller can branch on it or ignore it. The failure text is built before
// the call even when the step succeeds, so its expression must be valid in both cases.
bool DemoScene::step(bool ok, const std::string& failure) {
    if (!ok) {
        failures_.push_back(failure);
        note("demo", "FAILED: " + failure);
    }
    return ok;
}

// Entries need not arrive in time order, because printTimeline() sorts them; a caller may pass the
// earlier moment at which something was seen.
void DemoScene::note(const std::string& who, const std::string& what, Clock::time_point when) {
    entries_.push_back({when, who, what});
}

// False means that the turn did not reach the backend, and run() then skips the rest of that turn.
// The recogniser is emptied before the speech starts, so the previous turn's audio is not
// recognised again.
bool DemoScene::userSays(const std::string& speech_name, const std::string& words) {
    if (recognizer_) {
        recognizer_->startTurn();
    }
    note("user", "says \"" + words + "\" (into the robot's microphone)");
    // Taken before playback, so that frames arriving during the speech satisfy the wait below
    // while those of an earlier turn do not.
    const int64_t spoken_from = steadyClockUs();
    if (!step(sim_->speak(Simulation::speechFile(speech_name)), "could not play speech into the microphone")) {
        return false;
    }
    // The count is taken once speak() has returned; heard() measures the tail of the sentence from
    // here.
    if (recognizer_) {
        received_when_spoken_ = recognizer_->received();
    }
    // Text frames and binary frames without Opus samples do not count as speech.
    return step(sim_->backend().waitForFrame(
                    [&](const ReceivedFrame& frame) {
                        return frame.binary && frame.opus_samples > 0 && frame.steady_us >= spoken_from;
                    },
                    10s),
                "no speech reached the backend");
}

// Falls back to the expected text when there is no recogniser or it fails, so the dialog can go on
// with a usable request. When other words are recognised, the mismatch is recorded as a failure
// but those words are returned, and the backend's messages then carry them.
std::string DemoScene::heard(const std::string& expected) {
    if (!recognizer_) {
        return expected;
    }
    // The end of the sentence is still on its way up: wait for 800 ms more of uplink audio.
    constexpr size_t TAIL_SAMPLES = 16000 * 800 / 1000;
    // 16000 * 800 / 1000 gives 12800 samples beyond the stored count. The result of the wait is
    // ignored: after 10 s recognition goes ahead with whatever has arrived.
    parlen::test::waitUntil([&] { return recognizer_->received() >= received_when_spoken_ + TAIL_SAMPLES; }, 10s);
    std::string error;
    const auto text = recognizer_->recognize(error);
    if (!step(text.has_value(), "the backend did not recognise the user: " + error)) {
        return expected;
    }
    note("backend", "recognises \"" + *text + "\" (pocketsphinx)");
    // The comparison is exact, so expected has to be spelled as in the recogniser's sentence list:
    // lower case and without punctuation.
    step(*text == expected, "the backend heard \"" + *text + "\" instead of \"" + expected + "\"");
    return *text;
}

bool DemoScene::answer(const std::string& session, const std::string& heard, const std::string& answer_name,
                       const std::string& answer_words, bool end_marker) {
    sim_->backend().sendText(R"({"type":"stt","text":")" + heard.substr(0, heard.size() / 2) +
                             R"(","session_id":")" + session + "\"}");
    sim_->backend().sendText(R"({"type":"asr","text":")" + heard + R"(","session_id":")" + session + "\"}");
    note("backend", "answers \"" + answer_words + "\"" +
                        (end_marker ? " and marks its end" : " (no end marker: the idle time ends it)"));
    answer_from_ = sim_->speaker().size();
    answer_samples_ = decodedAnswer(Simulation::answerFile(answer_name));
    if (!step(sim_->backend().sendMp3Answer(Simulation::answerFile(answer_name).string(), session, 4096,
                                            answer_words),
              "the backend could not send its answer")) {
        return false;
    }
    return !end_marker || step(sim_->backend().sendText(R"({"type":"tts","state":"stop","session_id":")" + session +
                                                        "\"}"),
                               "the backend could not send the end marker");
}

// The answer's samples as the service plays them: its MP3 through the service's own decoder.
std::vector<int16_t> DemoScene::decodedAnswer(const std::filesystem::path& mp3) {
    std::ostringstream swallowed;  // the decoder's "MP3 resampling" line
    std::streambuf* console = std::cout.rdbuf(swallowed.rdbuf());
    audio::Mp3Stream stream(16000, 1);
    std::vector<int16_t> samples;
    stream.feed(readFileBytes(mp3), samples);
    const std::vector<int16_t> rest = stream.finish();
    samples.insert(samples.end(), rest.begin(), rest.end());
    std::cout.rdbuf(console);
    return samples;
}

// Where the last answer's first sample is in the speaker's recording. The answer is found by its
// first audible stretch, matched sample by sample: a prompt may still sound when the answer is
// sent, so the first audible sample after that is not the answer's.
std::optional<size_t> DemoScene::answerStart(const std::vector<int16_t>& recording) const {
    const auto first = std::find_if(answer_samples_.begin(), answer_samples_.end(), audible);
    if (first == answer_samples_.end()) {
        return std::nullopt;
    }
    const auto in_answer = static_cast<size_t>(first - answer_samples_.begin());
    const size_t length = std::min(STRETCH, answer_samples_.size() - in_answer);
    const auto found = findStretch(recording, answer_from_, answer_samples_, in_answer, length);
    if (!found || *found < in_answer) {
        return std::nullopt;
    }
    return *found - in_answer;
}

// Where the answer that starts at `start` has its last sample in the recording, found by a stretch
// near its audible end: before `start` plus its length when part of it was lost, beyond it when
// silence came into it.
// The stretch ends TAIL before the last audible sample: the decoder's last few milliseconds are
// played as a piece of their own after the rest has played out, and need not all sound.
std::optional<size_t> DemoScene::answerEnd(const std::vector<int16_t>& recording, size_t start) const {
    const auto last = std::find_if(answer_samples_.rbegin(), answer_samples_.rend(), audible);
    const auto audible_end = static_cast<size_t>(answer_samples_.rend() - last);
    if (audible_end < TAIL + STRETCH) {
        return std::nullopt;
    }
    const size_t in_answer = audible_end - TAIL - STRETCH;
    const auto found = findStretch(recording, start, answer_samples_, in_answer, STRETCH);
    if (!found) {
        return std::nullopt;
    }
    return *found - in_answer + answer_samples_.size() - 1;
}

void DemoScene::measureAnswerEnd(const std::string& name, size_t listening_event) {
    const auto listening_at = events_->at(listening_event).at;
    auto& speaker = sim_->speaker();
    const auto start = answerStart(speaker.samples());
    // The recording runs behind the speaker; a second more leaves room for silence inside the answer.
    if (start) {
        speaker.waitForSamples(*start + answer_samples_.size() + speaker.sampleRate(), 5s);
    }
    const std::vector<int16_t> recording = speaker.samples();
    const auto end = start ? answerEnd(recording, *start) : std::nullopt;
    const auto sounded = end ? speaker.timeOf(*end) : std::nullopt;
    if (!step(sounded.has_value(), "the answer's last sample was not found at the speaker")) {
        return;
    }
    reactions_.push_back({name, msBetween(*sounded, listening_at)});
    // Other than zero when part of the answer was lost at the speaker or silence came into it.
    const auto changed_ms = (static_cast<int64_t>(*end) - static_cast<int64_t>(*start + answer_samples_.size() - 1)) *
                            1000 / static_cast<int64_t>(speaker.sampleRate());
    step(changed_ms == 0, "the answer at the speaker was " + std::to_string(std::abs(changed_ms)) + " ms " +
                              (changed_ms < 0 ? "shorter" : "longer") + " than it plays");
}

bool DemoScene::run() {
    SimulationOptions options;
    options.work_dir = work_dir_;
    options.parlen_executable = parlen_executable_;
    options.log_level = "info";
    // The fleet metrics file, as node_exporter would read it; parlen removes it when it stops, so
    // the scene keeps a copy taken just before.
    options.settings["metrics.file"] = (work_dir_ / "parlen.prom").string();
    options.settings["metrics.interval_sec"] = "1";
    sim_ = std::make_unique<Simulation>(options);
    start_ = Clock::now();
    std::string why;
    if (!step(sim_->start(why), "the simulation did not start: " + why)) {
        printSummary();
        return false;
    }
    note("demo", "parlen is running; board, backend, sound card and robot are simulated");
    if (UplinkRecognizer::available()) {
        recognizer_ = std::make_unique<UplinkRecognizer>(
            work_dir_, std::vector<std::string>{"hello robot who are you", "please walk forward and turn left",
                                                "tell me something about yourself"});
        sim_->backend().addObserver(recognizer_.get());
    } else {
        note("demo", "pocketsphinx is not installed: the backend follows the scene's script");
    }
    // The dialog's state changes, from parlen's events file, each at the time parlen wrote it.
    events_ = std::make_unique<DialogEventLog>(sim_->eventsPath());
    events_->update();
    DialogEventLog& events = *events_;
    size_t mark = events.size();

    // 1. A wake-up from the robot's left: it turns towards the speaker and answers.
    note("board", "wake word heard at 230 degrees (the robot's left)");
    const auto woken = Clock::now();
    sim_->board().sendWakeup(230, 0);
    auto line = events.waitForState("", "LISTENING", "", 15s, mark);
    if (step(line.has_value(), "the robot did not start listening after the wake-up")) {
        reactions_.push_back({"wake word sent by the board -> dialog listening", msBetween(woken, events.at(*line).at)});
        mark = *line;
    }
    sim_->waitForSpeakerSilence(400ms, 10s);

    // 2. A question and its spoken answer. The backend marks the ends of its answers from the
    // next one on, so this first answer ends by the idle time and the later ones at their marker.
    if (userSays("user_hello", "Hello robot. Who are you?")) {
        answer("demo-session-1", heard("hello robot who are you"), "answer_hello", "Hello, I am your robot. How can I help you?",
               false);
        line = events.waitForState("", "PLAYING_TTS", "", 10s, mark);
        step(line.has_value(), "the answer did not start playing");
        line = events.waitForState("PLAYING_TTS", "LISTENING", "", 30s, mark);
        if (step(line.has_value(), "the robot did not listen again after the answer")) {
            measureAnswerEnd("answer's last sample at the speaker -> listening again (no end marker: idle time)",
                             *line);
            mark = *line;
        }
    }

    // 3. A walking command: forward for two seconds, then a left turn of ninety degrees.
    if (userSays("user_walk", "Please walk forward and turn left.")) {
        const std::string request = heard("please walk forward and turn left");
        sim_->backend().sendText(R"({"type":"asr","text":")" + request + R"(","session_id":"demo-session-1"})");
        note("backend", "sends the control text \"forward,2;turn_left,90\"");
        sim_->backend().sendText(R"({"type":"control","value":"forward,2;turn_left,90","session_id":"demo-session-1"})");
        line = events.waitForState("EXECUTING_CONTROL", "LISTENING", "", 10s, mark);
        step(line.has_value(), "the command did not run");
        if (line) mark = *line;
        answer("demo-session-1", request, "answer_walk", "Okay, walking forward and turning left.", true);
        line = events.waitForState("PLAYING_TTS", "LISTENING", "", 30s, mark);
        if (step(line.has_value(), "the robot did not listen again after confirming the command")) {
            measureAnswerEnd("answer's last sample at the speaker -> listening again (end marker)", *line);
            mark = *line;
        }
        const bool walked = parlen::test::waitUntil(
            [&] {
                const auto moves = sim_->journal().calls("Sport::move");
                return !moves.empty() && std::abs(moves.back()["pose"].value("heading", 0.0)) > 100.0 &&
                       moves.back()["args"].value("yaw", 1.0) == 0.0;
            },
            15s, 50ms);
        step(walked, "the robot did not walk and turn");
        note("robot", "finished walking and turning");
    }

    // 4. A long answer, cut short by a new wake-up.
    if (userSays("user_story", "Tell me something about yourself.")) {
        answer("demo-session-1", heard("tell me something about yourself"), "answer_long",
               "Here is a longer answer, so that there is time to interrupt me. I can walk and turn, ...", true);
        line = events.waitForState("", "PLAYING_TTS", "", 10s, mark);
        step(line.has_value(), "the long answer did not start");
        const bool sounding = sim_->speaker().waitForSound(sim_->speaker().size(), 10s).has_value();
        step(sounding, "the long answer was not heard");
        std::this_thread::sleep_for(1500ms);  // let the user hear part of it before interrupting
        note("board", "wake word heard again while the robot speaks");
        const auto interrupted_at = Clock::now();
        sim_->board().sendWakeup(300, 2);
        line = events.waitForState("PLAYING_TTS", "INTERRUPTED", "", 5s, mark);
        step(line.has_value(), "the answer was not interrupted");
        line = events.waitForState("AWAKENED", "LISTENING", "", 5s, line.value_or(mark));
        step(line.has_value(), "the robot did not listen again after the interruption");
        if (line) mark = *line;
        // The answer stops where a millisecond of exact zeros follows the wake-up while the answer
        // itself, aligned as it plays, still sounds there (its own pauses between sentences are
        // exact zeros too); the wake-up response plays after that gap, so it is not taken for it.
        auto& speaker = sim_->speaker();
        const size_t from = speaker.positionAt(interrupted_at);
        speaker.waitForSamples(from + speaker.sampleRate(), 5s);
        const std::vector<int16_t> recording = speaker.samples();
        const auto start = answerStart(recording);
        const size_t millisecond = speaker.sampleRate() / 1000;
        std::optional<size_t> silent_at;
        for (size_t at = from; start && !silent_at;) {
            const auto zeros = firstSilence(recording, at, millisecond);
            if (!zeros) {
                break;
            }
            const size_t in_answer = *zeros - std::min(*zeros, *start);
            const bool answer_sounds =
                *zeros >= *start && in_answer + millisecond <= answer_samples_.size() &&
                std::any_of(answer_samples_.begin() + static_cast<std::ptrdiff_t>(in_answer),
                            answer_samples_.begin() + static_cast<std::ptrdiff_t>(in_answer + millisecond),
                            [](int16_t x) { return x != 0; });
            if (answer_sounds) {
                silent_at = zeros;
            }
            at = *zeros + millisecond;
        }
        const auto silent_time = silent_at ? speaker.timeOf(*silent_at) : std::nullopt;
        if (step(silent_time.has_value(), "the interrupted answer did not fall silent at the speaker")) {
            reactions_.push_back({"wake word sent -> interrupted answer silent at the speaker",
                                  msBetween(interrupted_at, *silent_time)});
        }
    }

    // 5. Silence ends the dialog; then the service is stopped.
    note("user", "stays silent");
    line = events.waitForState("", "IDLE", "silence_timeout", 20s, mark);
    step(line.has_value(), "silence did not end the dialog");
    sim_->waitForSpeakerSilence(700ms, 15s);
    // One more write of the metrics file, after the last turn.
    const auto metrics_file = work_dir_ / "parlen.prom";
    const auto turn_over = std::filesystem::file_time_type::clock::now();
    parlen::test::waitUntil(
        [&] {
            std::error_code error;
            return std::filesystem::last_write_time(metrics_file, error) > turn_over && !error;
        },
        5s, 50ms);
    std::error_code copy_error;
    std::filesystem::copy_file(metrics_file, work_dir_ / "parlen-metrics.prom",
                               std::filesystem::copy_options::overwrite_existing, copy_error);
    step(!copy_error, "parlen wrote no metrics file: " + copy_error.message());
    note("demo", "sends SIGTERM to parlen");
    const int status = sim_->stop(SIGTERM, 30s);
    step(status == 15, "parlen did not stop cleanly (status " + std::to_string(status) + ")");
    note("demo", "parlen exited with status " + std::to_string(status));

    if (recognizer_) {
        sim_->backend().removeObserver(recognizer_.get());
    }
    writeWav(work_dir_ / "speaker.wav", sim_->speaker().samples(), sim_->speaker().sampleRate());
    printTimeline();
    printSummary();
    return failures_.empty();
}

void DemoScene::printTimeline() {
    // What parlen said about the dialog, merged with what the scene did: its state changes and
    // answer ends from its events, the rest from its log lines.
    if (events_) {
        events_->update();
        for (const auto& event : events_->events()) {
            note("parlen", event.kind == DialogEvent::Kind::STATE ? "state " + event.describe() : event.describe(),
                 event.at);
        }
    }
    for (const auto& line : sim_->output().lines()) {
        const std::string& text = line.text;
        std::string what;
        if (auto heard = afterMarker(text, "STT (realtime): "); !heard.empty()) {
            what = "hears (interim) \"" + heard + "\"";
        } else if (auto final_text = afterMarker(text, "ASR (final): "); !final_text.empty()) {
            what = "understood \"" + final_text + "\"";
        } else if (auto sent = afterMarker(text, "[ClientState] Sent "); !sent.empty()) {
            const auto to = sent.find(" to backend");
            what = "tells the backend " + sent.substr(0, to);
        } else if (auto robot = afterMarker(text, "[Robot] "); !robot.empty()) {
            what = "robot: " + robot;
        } else if (auto session = afterMarker(text, "[SessionManager] "); !session.empty()) {
            what = session;
        } else if (text.find("[Control] Received command: ") != std::string::npos) {
            what = "command: " + afterMarker(text, "[Control] Received command: ");
        } else if (text.find("Silence timeout, ending session") != std::string::npos) {
            what = "silence timeout: plays its prompts and ends the dialog";
        }
        if (!what.empty()) note("parlen", what, line.seen);
    }
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.when < b.when; });
    std::cout << "\n=== Timeline (seconds since start) ===\n";
    for (const auto& entry : entries_) {
        const double seconds = std::chrono::duration<double>(entry.when - start_).count();
        std::cout << std::fixed << std::setprecision(3) << std::setw(8) << seconds << "  " << std::left << std::setw(8)
                  << entry.who << std::right << entry.what << "\n";
    }
}

void DemoScene::printSummary() {
    if (sim_) {
        const auto entries = sim_->journal().entries();
        if (!entries.empty() && entries.back().contains("pose")) {
            const auto& pose = entries.back()["pose"];
            std::cout << "\n=== Robot ===\nfinal pose: x " << std::setprecision(2) << pose.value("x", 0.0) << " m, y "
                      << pose.value("y", 0.0) << " m, heading " << std::setprecision(1) << pose.value("heading", 0.0)
                      << " degrees (started at 0, 0, 0)\n";
        }
    }
    std::cout << "\n=== Reaction times (the speaker's times from its recording, within about 10 ms) ===\n";
    for (const auto& [name, ms] : reactions_) {
        std::cout << std::left << std::setw(84) << name << std::right << std::fixed << std::setprecision(0) << ms
                  << " ms\n";
    }
    std::cout << "\n=== Files ===\n"
              << "speaker output (WAV): " << (work_dir_ / "speaker.wav").string() << "\n"
              << "service log:          " << sim_->logPath().string() << "\n"
              << "service console:      " << (work_dir_ / "bin" / "stdout.txt").string() << "\n"
              << "robot journal:        " << sim_->journalPath().string() << "\n"
              << "dialog events:        " << sim_->eventsPath().string() << "\n"
              << "fleet metrics:        " << (work_dir_ / "parlen-metrics.prom").string() << "\n"
              << "backend frames:       " << (work_dir_ / "backend_frames.jsonl").string() << "\n";
    if (failures_.empty()) {
        std::cout << "\nThe scene happened as scripted.\n";
    } else {
        std::cout << "\nThe scene did NOT happen as scripted:\n";
        for (const auto& failure : failures_) std::cout << "  - " << failure << "\n";
    }
}

}  // namespace parlen::sim
