#pragma once

// One parlen process in the complete simulation: the board emulator on a pseudo-terminal, the
// local dialog backend on loopback, the virtual sound card (started by the caller; its
// environment is inherited), a recorder of the robot's speaker and the stand-in robot SDK's
// journal. Each simulation has its own working directory with bin/, config/ and logs/.
//
// Not thread-safe: one test or the demo drives it from one thread.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "board_emulator.h"
#include "cloud_backend.h"
#include "output_watcher.h"
#include "robot_journal.h"
#include "sound/speaker_recorder.h"
#include "support/process.h"

namespace parlen::sim {

struct SimulationOptions {
    std::filesystem::path work_dir;        // created when missing
    std::filesystem::path parlen_executable;
    std::string dialog_mode = "multi_turn";
    int silence_timeout_sec = 5;
    bool with_backend = true;              // false: no backend is started, the URL points nowhere
    bool with_board = true;                // false: OMBRIX_DEVICE names a device that does not exist
    std::string token = "simulation-token";
    std::string log_level = "debug";
    // Further settings by dotted key, e.g. "audio.preroll_ms" -> "300". Written after the ones
    // above, so a key given here also replaces the simulation's own value for it.
    std::map<std::string, std::string> settings;
};

class Simulation {
public:
    explicit Simulation(SimulationOptions options);
    // Kills a parlen process that still runs, then stops the backend, the board and the recorder.
    ~Simulation();

    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Starts the stand-ins and parlen and waits until parlen has started, has its board link
    // reading and is connected to the backend. On failure `why` says what did not come up.
    bool start(std::string& why);
    // Sends the signal and waits for parlen to end: its exit status, or -1 at the deadline.
    int stop(int signal_number = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool parlenRunning();

    BoardEmulator& board() { return *board_; }
    CloudBackend& backend() { return *backend_; }
    SpeakerRecorder& speaker() { return *speaker_; }
    OutputWatcher& output() { return *output_; }
    RobotJournal journal() const { return RobotJournal(journal_path_.string()); }
    const std::filesystem::path& workDir() const { return options_.work_dir; }
    std::filesystem::path logPath() const { return options_.work_dir / "logs" / "parlen.log"; }
    std::filesystem::path journalPath() const { return journal_path_; }
    // parlen's dialog events (events.file): its state changes and answer ends, one JSON line each.
    std::filesystem::path eventsPath() const { return options_.work_dir / "parlen_events.jsonl"; }
    // The board link library's own log; parlen runs in bin/.
    std::filesystem::path ombrixLogPath() const { return options_.work_dir / "bin" / "logs" / "ombrix-log.txt"; }

    // The sound card's server ends (its streams with it) and starts again, as a crash or a package
    // upgrade does; starting also starts a new recorder of the speaker and waits for its data.
    bool stopSoundServer();
    bool startSoundServer();

    // Plays a WAV file into the robot's microphone and returns when it has been played.
    bool speak(const std::filesystem::path& wav);
    // Polls the speaker recording until it has been silent for `quiet` (or the deadline passes)
    // and returns when the last sound was seen.
    std::chrono::steady_clock::time_point waitForSpeakerSilence(std::chrono::milliseconds quiet,
                                                                std::chrono::milliseconds timeout);
    pid_t parlenPid() const { return parlen_ ? parlen_->pid() : -1; }

    static std::filesystem::path speechFile(const std::string& name);  // prompts and user sentences
    static std::filesystem::path answerFile(const std::string& name);  // the backend's MP3 answers

private:
    std::string writeConfiguration() const;

    SimulationOptions options_;
    std::filesystem::path journal_path_;
    std::unique_ptr<BoardEmulator> board_;
    std::unique_ptr<CloudBackend> backend_;
    std::unique_ptr<SpeakerRecorder> speaker_;
    std::unique_ptr<parlen::test::ChildProcess> parlen_;
    std::unique_ptr<OutputWatcher> output_;
};

}  // namespace parlen::sim
