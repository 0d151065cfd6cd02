#pragma once

// The stand-in robot SDK's environment for one test: a journal in the test's directory, no
// failures, the default navigation time; cleared again on destruction. The SDK reads these when an
// SDK object is created. Change them only while no other thread reads the environment.

#include <chrono>
#include <filesystem>
#include <string>

#include "robot_journal.h"

namespace parlen::sim {

class SimulatedRobotSettings {
public:
    explicit SimulatedRobotSettings(std::filesystem::path directory);
    ~SimulatedRobotSettings();

    SimulatedRobotSettings(const SimulatedRobotSettings&) = delete;
    SimulatedRobotSettings& operator=(const SimulatedRobotSettings&) = delete;

    // Journals to a file of that name in the directory; returns its reader.
    RobotJournal useJournal(const std::string& name);
    void noJournal();
    // Comma-separated operation names as journalled; empty for none.
    void fail(const std::string& operations);
    void navigationTime(std::chrono::milliseconds time);

private:
    std::filesystem::path directory_;
};

}  // namespace parlen::sim
