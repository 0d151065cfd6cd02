/*
 * Steers the simulated SDK through three environment variables of the process, removed on
 * construction and again on destruction, so that no setting carries over from one test to the
 * next.
 */
#include "simulated_robot_settings.h"

#include <stdlib.h>

namespace parlen::sim {

namespace {

constexpr const char* kJournal = "NIMBREL_SIM_JOURNAL";
constexpr const char* kFail = "NIMBREL_SIM_FAIL";
constexpr const char* kNavigationTime = "NIMBREL_SIM_NAVIGATION_MS";

}  // namespace

SimulatedRobotSettings::SimulatedRobotSettings(std::filesystem::path directory) : directory_(std::move(directory)) {
    unsetenv(kJournal);
    unsetenv(kFail);
    unsetenv(kNavigationTime);
}

SimulatedRobotSettings::~SimulatedRobotSettings() {
    unsetenv(kJournal);
    unsetenv(kFail);
    unsetenv(kNavigationTime);
}

RobotJournal SimulatedRobotSettings::useJournal(const std::string& name) {
    const std::string path = (directory_ / name).string();
    // The last argument makes setenv replace an existing value, so a second call moves the journal
    // to the new file.
    setenv(kJournal, path.c_str(), 1);
    return RobotJournal(path);
}

void SimulatedRobotSettings::noJournal() {
    unsetenv(kJournal);
}

void SimulatedRobotSettings::fail(const std::string& operations) {
    // An empty list removes the variable instead of leaving it set to empty text.
    if (operations.empty()) {
        unsetenv(kFail);
    } else {
        setenv(kFail, operations.c_str(), 1);
    }
}

void SimulatedRobotSettings::navigationTime(std::chrono::milliseconds time) {
    setenv(kNavigationTime, std::to_string(time.count()).c_str(), 1);
}

}  // namespace parlen::sim
