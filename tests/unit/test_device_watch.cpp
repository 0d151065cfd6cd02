// What a sound device's thread tells about the device: when to try it again after a failure, and
// the lines the log gets when it goes away and comes back. The one-a-minute summary while it
// stays away is left to the whole-service tests' minute-long absences; here, attempts within a
// minute add nothing to the log.

#include "audio/device_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "support/process.h"

namespace parlen::audio {
namespace {

using namespace std::chrono_literals;

const std::string& logPath() {
    static const test::TempDir dir("parlen_device_watch");
    static const std::string path = [] {
        const std::string file = (dir.path() / "watch.log").string();
        common::Logger::getInstance().initialize(false, true, file, common::LogLevel::DEBUG, 16, 2);
        return file;
    }();
    return path;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string logText() {
    common::Logger::getInstance().flush();
    return test::readText(logPath());
}

// The next attempt is due at most `step` from now (it was set a moment ago), and not long before.
void expectRetryIn(const DeviceWatch& watch, std::chrono::milliseconds step) {
    const auto left = watch.untilRetry();
    EXPECT_LE(left, step);
    EXPECT_GT(left, step / 2);
}

TEST(DeviceWatch, FailedAttemptsBackOffFromHalfASecondToFiveAndADeviceThatWorkedIsTriedAtOnce) {
    logPath();
    DeviceWatch watch("speaker", "default");
    EXPECT_EQ(watch.untilRetry(), 0ms) << "the first attempt is due at once";
    for (const auto step : {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
        SCOPED_TRACE("attempt failed, next in " + std::to_string(step.count()) + " ms");
        watch.failed("Cannot open playback device default: No such file or directory");
        EXPECT_FALSE(watch.up());
        expectRetryIn(watch, step);
    }
    watch.opened();
    EXPECT_TRUE(watch.up());
    EXPECT_EQ(watch.untilRetry(), 0ms);
    // A device that worked and then fails is opened again at once; failing that, the back-off
    // starts again from its first step.
    watch.failed("ALSA write error: Input/output error");
    EXPECT_EQ(watch.untilRetry(), 0ms);
    watch.failed("Cannot open playback device default: Connection refused");
    expectRetryIn(watch, 500ms);
}

TEST(DeviceWatch, AnAbsenceIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
    logPath();
    DeviceWatch watch("microphone", "default");
    const size_t before = logText().size();
    watch.opened();
    const std::string away = "[Audio] The microphone (default) is away: ";
    struct Absence {
        std::string error;
        int attempts;  // failed attempts in all, the first one included
    };
    const std::vector<Absence> absences = {{"ALSA read error: Input/output error", 1},
                                           {"no audio for 2000 ms", 4}};
    for (size_t i = 0; i < absences.size(); ++i) {
        SCOPED_TRACE(absences[i].error);
        for (int attempt = 0; attempt < absences[i].attempts; ++attempt) {
            watch.failed(attempt == 0 ? absences[i].error : "Cannot open audio device default: Connection refused");
            EXPECT_NE(watch.health().down_since_ms, 0u);
        }
        EXPECT_FALSE(watch.up());
        watch.opened();
        EXPECT_EQ(watch.health().down_since_ms, 0u);
        EXPECT_EQ(watch.health().losses, i + 1);
        const std::string text = logText().substr(before);
        EXPECT_EQ(occurrences(text, away), i + 1) << text;
        EXPECT_EQ(occurrences(text, away + absences[i].error + "; trying again from 500 ms to every 5000 ms"), 1u)
            << text;
        EXPECT_EQ(occurrences(text, "is still away"), 0u) << "within the first minute: " << text;
        EXPECT_EQ(occurrences(text, "[Audio] The microphone (default) is back after 0 s and " +
                                        std::to_string(absences[i].attempts) + " failed attempts"),
                  1u)
            << text;
    }
    // A module that stops wanting its device forgets it without a line.
    watch.failed("no audio for 2000 ms");
    const size_t lines = occurrences(logText(), "\n");
    watch.reset();
    EXPECT_EQ(watch.health().down_since_ms, 0u);
    EXPECT_EQ(occurrences(logText(), "\n"), lines);
}

}  // namespace
}  // namespace parlen::audio
