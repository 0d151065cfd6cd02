#include "simulation.h"

#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>

#include "sound/child_process.h"
#include "sound/sound_server.h"

namespace parlen::sim {

using namespace std::chrono_literals;

Simulation::Simulation(SimulationOptions options) : options_(std::move(options)) {
    std::filesystem::create_directories(options_.work_dir / "bin");
    std::filesystem::create_directories(options_.work_dir / "config");
    journal_path_ = options_.work_dir / "robot_journal.jsonl";
}

Simulation::~Simulation() {
    if (parlen_ && parlen_->running()) {
        parlen_->signal(SIGKILL);
        parlen_->wait(10s);
    }
    output_.reset();
    if (backend_) backend_->stop();
    board_.reset();
    speaker_.reset();
}

std::filesystem::path Simulation::speechFile(const std::string& name) {
    return std::filesystem::path(PARLEN_SPEECH_DIR) / (name + ".wav");
}

std::filesystem::path Simulation::answerFile(const std::string& name) {
    return std::filesystem::path(PARLEN_CLOUD_AUDIO_DIR) / (name + ".mp3");
}

// When there is a backend it must exist already, since its URL goes into the file. The token is
// written as a reference to PARLEN_SIM_TOKEN, which start() sets in the child's environment. The
// returned path is relative to bin/, where parlen runs.
std::string Simulation::writeConfiguration() const {
    std::ostringstream config;
    const std::string url = backend_ ? backend_->url("/v1/dialog") : "ws://127.0.0.1:9/v1/dialog";
    config << "audio:\n  sample_rate: 16000\n  channels: 1\n"
           << "network:\n  device_id: sim-robot\n  client_id: sim-client\n"
           << "  websocket:\n    url: " << url << "\n    token: ${PARLEN_SIM_TOKEN}\n    heartbeat_interval: 15\n"
           << "dialog:\n  mode: " << options_.dialog_mode << "\n  silence_timeout_sec: " << options_.silence_timeout_sec
           << "\n  wakeup_responses:\n    - " << speechFile("prompt_wakeup").string()
           << "\n  command_execution_prompt: " << speechFile("prompt_command").string()
           << "\n  silence_timeout_prompt: " << speechFile("prompt_silence").string()
           << "\n  bye_prompt: " << speechFile("prompt_bye").string() << "\n"
           << "robot:\n  ip: 127.0.0.1\n"
           << "logging:\n  console: true\n  level: " << options_.log_level
           << "\n  file:\n    enabled: true\n    path: ../logs/parlen.log\n"
           << "monitoring:\n  enabled: false\n"
           << "events:\n  file: " << eventsPath().string() << "\n";
    // Each setting as a section path of its own: the configuration reader merges a section that
    // appears again, and the later of two values for a key wins.
    for (const auto& [key, value] : options_.settings) {
        // For "audio.preroll_ms" with "300" the dot is at 5: "audio:" is written, the indent grows
        // to two spaces and begin moves to 6, then "preroll_ms: 300" follows. A key without a dot
        // becomes a top-level setting.
        std::string indent;
        size_t begin = 0;
        for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', begin)) {
            config << indent << key.substr(begin, dot - begin) << ":\n";
            indent += "  ";
            begin = dot + 1;
        }
        config << indent << key.substr(begin) << ": " << value << "\n";
    }
    const auto path = options_.work_dir / "config" / "parlen.yaml";
    std::ofstream(path) << config.str();
    return "../config/parlen.yaml";
}

bool Simulation::start(std::string& why) {
    board_ = std::make_unique<BoardEmulator>();
    if (!board_->isOpen()) {
        why = "the board emulator could not open a pseudo-terminal";
        return false;
    }
    if (options_.with_backend) {
        CloudBackendOptions backend_options;
        backend_options.expected_token = options_.token;
        backend_options.record_path = (options_.work_dir / "backend_frames.jsonl").string();
        backend_ = std::make_unique<CloudBackend>(backend_options);
        if (!backend_->start()) {
            why = "the local dialog backend did not start";
            return false;
        }
    }
    speaker_ = std::make_unique<SpeakerRecorder>();
    // A new recording stream takes up to two seconds to deliver: start it before parlen plays.
    if (!speaker_->start() || !speaker_->waitForData(15s)) {
        why = "the speaker recorder did not start (is the virtual sound card running?)";
        return false;
    }

    const std::string config = writeConfiguration();
    // A work directory used before may still hold both records; left in place, their old entries
    // would be read as this run's.
    std::filesystem::remove(journal_path_);
    std::filesystem::remove(eventsPath());  // parlen appends to it
    const std::string device =
        options_.with_board ? board_->devicePath() : (options_.work_dir / "no-such-board").string();
    parlen_ = std::make_unique<parlen::test::ChildProcess>(
        std::vector<std::string>{options_.parlen_executable.string(), config}, options_.work_dir / "bin",
        std::map<std::string, std::string>{{"OMBRIX_DEVICE", device},
                                           {"NIMBREL_SIM_JOURNAL", journal_path_.string()},
                                           {"PARLEN_SIM_TOKEN", options_.token}});
    output_ = std::make_unique<OutputWatcher>(options_.work_dir / "bin" / "stdout.txt");

    if (!output_->waitFor("DialogController started", 60s)) {
        why = "parlen did not start:\n" + parlen_->out() + parlen_->err();
        return false;
    }
    if (options_.with_board && !board_->connect(30s)) {
        why = "parlen's board link did not answer a handshake";
        return false;
    }
    if (backend_ && !backend_->waitForFrame([](const ReceivedFrame& f) { return !f.binary; }, 30s)) {
        why = "parlen did not greet the backend";
        return false;
    }
    return true;
}

// Returns -1 at once when parlen was never launched. The child object is kept, so the destructor
// can still kill a parlen that outlived the timeout.
int Simulation::stop(int signal_number, std::chrono::milliseconds timeout) {
    if (!parlen_) return -1;
    parlen_->signal(signal_number);
    return parlen_->wait(timeout);
}

bool Simulation::parlenRunning() {
    return parlen_ && parlen_->running();
}

bool Simulation::stopSoundServer() {
    // The sim:: prefix reaches the free function; without it the name would find this member,
    // which would call itself forever.
    return sim::stopSoundServer();
}

bool Simulation::startSoundServer() {
    if (!sim::startSoundServer()) {
        return false;
    }
    // Destroys the previous recorder: references taken from speaker() before this dangle, and
    // positions in the old recording mean nothing in the new one.
    speaker_ = std::make_unique<SpeakerRecorder>();
    return speaker_->start() && speaker_->waitForData(15s);
}

bool Simulation::speak(const std::filesystem::path& wav) {
    return runProgram({"paplay", "--device=parlen_mic", wav.string()});
}

// The quiet period counts from the call itself, so if nothing is heard the result is roughly the
// time of the call. With quiet at 500 ms and the last loud sample seen 1200 ms in, it returns at
// about 1700 ms with the 1200 ms point.
std::chrono::steady_clock::time_point Simulation::waitForSpeakerSilence(std::chrono::milliseconds quiet,
                                                                        std::chrono::milliseconds timeout) {
    // Speech peaks are in the thousands; the card's sinks give exact zeros for silence.
    constexpr int LOUD = 300;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = speaker_->size();
    auto last_loud = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - last_loud < quiet) {
        std::this_thread::sleep_for(5ms);
        const auto fresh = speaker_->samplesFrom(seen);
        for (const int16_t sample : fresh) {
            if (std::abs(sample) > LOUD) {
                last_loud = std::chrono::steady_clock::now();
                break;
            }
        }
        // Advances by what was fetched, not to the recorder's current size, so samples that
        // arrived during the scan are examined in the next round.
        seen += fresh.size();
    }
    return last_loud;
}

}  // namespace parlen::sim
