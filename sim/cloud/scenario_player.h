#pragma once

// Plays a Scenario on a CloudBackend: counts the uplink audio the backend decodes and, when a
// turn's condition is met, sends that turn's messages to the newest connection.
//
// Owns one worker thread (start() creates it; stop() and the destructor join it), which does the
// sending and the waiting between messages. Audio is counted on the backend's network thread.
// Audio that arrives while a turn is being sent does not count towards the next turn, and a
// "client_state" text of "speak_finish" starts the count again, so the next turn hears only
// what the user says after the answer.

#include "backend_observer.h"
#include "backend_types.h"
#include "scenario.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace parlen::sim {

class CloudBackend;

class ScenarioPlayer : public BackendObserver {
public:
    using Report = std::function<void(const std::string& line)>;

    // Observes backend from construction to destruction, so it must be destroyed before the
    // backend. report, when set, is called on the worker thread with one readable line per step.
    ScenarioPlayer(CloudBackend& backend, Scenario scenario, Report report = nullptr);
    ~ScenarioPlayer() override;
    ScenarioPlayer(const ScenarioPlayer&) = delete;
    ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

    void start();
    void stop();
    int turnsPlayed() const;
    // All turns played (never true for a repeating scenario).
    bool finished() const;

    void onReceived(const ReceivedFrame& frame, const std::vector<int16_t>& pcm) override;
    void onClosed(int connection, const std::string& why) override;

private:
    void run();
    void play(const ScenarioTurn& turn);
    void sendAnswer(const ScenarioTurn& turn);
    // Waits unless stopped; false when stopped.
    bool pause(int milliseconds);
    void say(const std::string& line);
    void resetCount();  // lock held

    CloudBackend& backend_;
    const Scenario scenario_;
    const Report report_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool playing_ = false;
    bool triggered_ = false;
    std::size_t next_turn_ = 0;
    int turns_played_ = 0;
    bool finished_ = false;
    double audio_ms_ = 0;
    double speech_ms_ = 0;
    double quiet_ms_ = 0;
    std::string trigger_reason_;
    std::thread worker_;
};

}  // namespace parlen::sim
