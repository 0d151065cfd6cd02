// How log lines quote outside input (cut, with its size named) and how repeated lines of one kind
// are held back (a few per interval, then one summary with the count), on a real log file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log_excerpt.h"
#include "common/log_throttle.h"
#include "common/logger.h"
#include "support/process.h"

namespace parlen::common {
namespace {

using namespace std::chrono_literals;

TEST(LogExcerpt, CutsLongTextsAndNamesTheirSize) {
    struct Row {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string megabyte(1 << 20, 'x');
    const std::vector<Row> rows = {
        {"", 200, ""},
        {"forward,2", 200, "forward,2"},
        {std::string(200, 'a'), 200, std::string(200, 'a')},
        {std::string(201, 'a'), 200, std::string(200, 'a') + "… (201 bytes)"},
        {megabyte, 200, std::string(200, 'x') + "… (1048576 bytes)"},
        // "前" is three bytes: a cut inside it moves back to its start.
        {"a前前", 2, "a… (7 bytes)"},
        {"a前前", 4, "a前… (7 bytes)"},
        {"前前", 0, "… (6 bytes)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(excerpt(row.text, row.limit), row.expected) << row.text.substr(0, 20);
    }
}

// The logger initializes once per process: one file for this program.
const std::filesystem::path& logPath() {
    static const test::TempDir directory("parlen_log_limits");
    static const std::filesystem::path path = [] {
        const auto file = directory.path() / "parlen.log";
        Logger::getInstance().initialize(false, true, file.string(), LogLevel::DEBUG, 16, 1);
        return file;
    }();
    return path;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// In virtual time: 1000 lines in the first interval write 3 and hold back 997; the first line of
// the next interval brings the summary with the count, and the count starts again.
TEST(LogThrottle, WritesAFewLinesPerIntervalThenOneSummaryWithTheCount) {
    logPath();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    LogThrottle throttle("[Test] Junk", 3, 10s, [&] { return now; });
    const size_t before = test::readText(logPath()).size();
    for (int i = 0; i < 1000; ++i) {
        throttle.warn("[Test] Junk #" + std::to_string(i));
        now += 1ms;
    }
    EXPECT_EQ(throttle.heldBack(), 997u);
    now += 10s;
    throttle.warn("[Test] Junk again");
    Logger::getInstance().flush();
    const std::string written = test::readText(logPath()).substr(before);
    EXPECT_EQ(countOf(written, "[Test] Junk #"), 3u) << written;
    EXPECT_EQ(countOf(written, "[Log] 997 more lines like: [Test] Junk (held back in the last 11 s)"), 1u) << written;
    EXPECT_LT(written.find("[Log] 997 more"), written.find("[Test] Junk again"));
    EXPECT_EQ(throttle.heldBack(), 0u);
    // Nothing held back: no summary.
    now += 10s;
    throttle.warn("[Test] Junk once more");
    Logger::getInstance().flush();
    EXPECT_EQ(countOf(test::readText(logPath()).substr(before), "more lines like"), 1u);
}

}  // namespace
}  // namespace parlen::common
