#pragma once

// The soak: one real parlen process in the whole simulation, played a long run of randomised
// dialogs with faults mixed in, and checked from outside after every turn. A turn is one wake-up
// and what follows it: questions and answers, follow-ups, control texts, and an ending (silence,
// a farewell, an answer left playing for the next wake-up to cut, or the dialog left listening).
// Faults: the backend drops mid-answer, stops answering pings, opens an answer without audio,
// sends MP3 cut at random byte positions and malformed text frames, or cannot be reached for a
// while; the board sends garbage and corrupt frames, or hangs up and comes back; the sound server
// stops and starts again.
//
// Everything random is drawn from one seed, so a seed names a run. The run stops at the first
// broken invariant and says which seed and turn broke it.
//
// Not thread-safe: run() drives the whole soak from the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer_ledger.h"
#include "line_follower.h"
#include "motion_watch.h"
#include "process_probe.h"
#include "state_timeline.h"

namespace parlen::sim {

class BoardEmulator;
class Simulation;

struct SoakOptions {
    int turns = 1000;
    uint64_t seed = 1;
    std::filesystem::path parlen_executable;
    std::filesystem::path work_dir;
    bool verbose = false;
    // A wake-up must reach the backend as uplink audio within this. The service's aim is 200 ms;
    // a run beside builds or under a sanitizer is given more (ctest's soak_short).
    std::chrono::milliseconds uplink_limit{200};
    // parlen runs under a sanitizer: its resident memory says nothing about leaks, so it is
    // reported but not held to the growth limit.
    bool sanitized = false;
};

class SoakDriver {
public:
    explicit SoakDriver(SoakOptions options);
    ~SoakDriver();
    SoakDriver(const SoakDriver&) = delete;
    SoakDriver& operator=(const SoakDriver&) = delete;

    // 0 when every turn kept every invariant and the resource figures stayed within their limits,
    // 1 when something broke, 2 when the simulation could not be set up.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    enum class Ending { LISTENING, SILENCE, FAREWELL, PLAYING };
    enum class Cut { PACKED, RANDOM_PIECES, TRUNCATED, NO_AUDIO };
    struct AnswerPlan {
        bool long_answer = false;
        bool end_marker = true;
        bool farewell = false;
        Cut cut = Cut::PACKED;
        bool malformed_between = false;
        bool drop_midway = false;
        bool leave_playing = false;
    };
    struct Quiet {
        ProcessSample sample;
        double cpu_seconds = 0.0;
        Clock::time_point at;
    };

    bool setUp();
    bool makeSounds();
    bool runTurn(int turn);

    // Turn parts; each returns false once an invariant is broken (broken_ says which).
    bool beforeWakeup(int turn, bool& link_fault_open, bool& pings_off);
    bool wakeUp(double angle);
    bool exchange(bool last);
    bool answer(const AnswerPlan& plan);
    // What a control text came to: a broken invariant, not sent at all (the link was down or the
    // dialog did not listen), or sent and what it led to checked.
    enum class Control { BROKEN, SKIPPED, SENT };
    Control control(const std::string& text, bool expect_commands);
    // Sends it and checks what it led to; false on a breach.
    bool sendControl(const std::string& text, bool expect_commands);
    bool stopDuringWalk();
    bool endDialog(Ending ending);
    bool afterTurn(bool link_fault_open, bool pings_off);

    // Reads what parlen (its events), the backend and the robot journal wrote since the last call
    // and checks it against the invariants.
    bool absorb();
    bool checkNow();
    // Waits for a state change at or after change index `from` that matches; its index.
    std::optional<size_t> waitForChange(const std::string& from, const std::string& to, std::chrono::milliseconds timeout,
                                        size_t since);
    bool waitUntilListening(std::chrono::milliseconds timeout);
    bool linkUp() const;
    bool waitForLink(std::chrono::milliseconds timeout, const std::string& after);
    bool waitForDropped(int connection);
    void paceBoard();
    bool sendMalformed(bool only_json);
    bool boardFault(bool garbage);
    bool boardHangup();
    // The sound card's server stops for a while and starts again; the microphone must be back
    // before the next wake-up.
    bool soundServerRestart();
    bool waitForAnswerEnd(size_t playing_index);
    bool waitForOwedSpeakFinish();
    std::optional<Quiet> quietPoint(const char* when);

    bool broke(const std::string& what);
    void note(const std::string& what);
    int uniform(int low, int high);
    bool chance(double p);
    size_t changeCount() const;
    // Prints parlen's own figures from its metrics file and, when check is set, holds them against
    // the soak's; false (and broken_ set) when they disagree.
    bool compareMetricsFile(const std::filesystem::path& file, bool check);
    // Copies the records of a failed run aside; where they are now.
    std::filesystem::path keepFailedRun();

    SoakOptions options_;
    std::mt19937_64 random_;
    std::unique_ptr<Simulation> sim_;
    std::unique_ptr<BoardEmulator> board_;
    std::unique_ptr<ProcessProbe> probe_;
    StateTimeline timeline_;
    MotionWatch motion_;
    AnswerLedger ledger_;
    std::unique_ptr<LineFollower> journal_;
    std::unique_ptr<LineFollower> record_;
    std::unique_ptr<LineFollower> dialog_events_;  // parlen's state changes and answer ends

    std::vector<uint8_t> short_answer_, long_answer_;
    std::filesystem::path speech_wav_;
    std::map<std::string, std::string> prompts_;  // setting -> WAV file
    size_t next_output_line_ = 0;  // the next of parlen's output lines to read for its client states

    // Connections of the backend: opened, greeted with "hello", closed.
    int newest_connection_ = 0;
    std::map<int, bool> greeted_, closed_;
    bool backend_refusing_ = false;
    Clock::time_point unreachable_until_{};
    bool pings_off_ = false;
    Clock::time_point pings_off_at_{};
    int silent_connection_ = 0;

    Clock::time_point last_wakeup_{};        // sent
    Clock::time_point last_wakeup_taken_{};  // its AWAKENED event, as parlen stamped it
    Clock::time_point board_quiet_until_{};
    int turn_ = 0;
    int answers_ = 0;
    int wakeups_taken_ = 0;
    std::string session_;
    std::string turn_notes_;
    std::optional<std::string> broken_;

    std::map<std::string, int> faults_;
    std::map<std::string, int> events_;
    std::vector<double> uplink_ms_;
    std::map<std::string, std::vector<int>> forced_;  // fault kind -> turns it is forced on
};

}  // namespace parlen::sim
