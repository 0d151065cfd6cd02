#pragma once

// The scripted demo scene: wake-up from the left, a question and its spoken answer, a walking
// command, an answer cut short by a new wake-up, and silence ending the dialog. It prints a
// timeline for a person and reports whether everything happened as scripted.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_events.h"
#include "simulation.h"
#include "uplink_recognizer.h"

namespace parlen::sim {

class DemoScene {
public:
    DemoScene(std::filesystem::path parlen_executable, std::filesystem::path work_dir);

    // Runs the whole scene; true when every step happened as scripted.
    bool run();

private:
    using Clock = std::chrono::steady_clock;

    bool step(bool ok, const std::string& failure);
    void note(const std::string& who, const std::string& what, Clock::time_point when = Clock::now());
    bool userSays(const std::string& speech_name, const std::string& words);
    // What the backend recognised of the user's last turn; the scene's own text when no
    // recogniser is installed.
    std::string heard(const std::string& expected);
    // The answer as a streaming backend sends it; with end_marker, a "tts" "stop" after its audio.
    bool answer(const std::string& session, const std::string& heard, const std::string& answer_name,
                const std::string& answer_words, bool end_marker);
    // From the answer's last sample at the speaker to the dialog listening again (its state change
    // event, the index in events_).
    void measureAnswerEnd(const std::string& name, size_t listening_event);
    static std::vector<int16_t> decodedAnswer(const std::filesystem::path& mp3);
    std::optional<size_t> answerStart(const std::vector<int16_t>& recording) const;
    std::optional<size_t> answerEnd(const std::vector<int16_t>& recording, size_t start) const;
    void printTimeline();
    void printSummary();

    struct Entry {
        Clock::time_point when;
        std::string who;
        std::string what;
    };

    std::filesystem::path parlen_executable_;
    std::filesystem::path work_dir_;
    std::unique_ptr<Simulation> sim_;
    std::unique_ptr<DialogEventLog> events_;
    std::unique_ptr<UplinkRecognizer> recognizer_;
    size_t received_when_spoken_ = 0;
    size_t answer_from_ = 0;  // the speaker's position when the last answer was sent
    std::vector<int16_t> answer_samples_;  // what the last answer plays  // uplink samples the recogniser had when the user finished speaking
    Clock::time_point start_;
    std::vector<Entry> entries_;
    std::vector<std::string> failures_;
    std::vector<std::pair<std::string, double>> reactions_;  // name, milliseconds
};

}  // namespace parlen::sim
