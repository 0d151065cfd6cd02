// The library's logger: the file opened while the library loads, its absence, and the level
// steps that SIGUSR1 and SIGUSR2 make. No init_ombrix runs in this process.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "ombrix/ombrix.h"
#include "support/process.h"
#include "test_ombrix_support.h"

namespace {

using namespace std::chrono_literals;
using parlen::test::ChildProcess;
using parlen::test::LogTail;
using parlen::test::readText;
using parlen::test::TempDir;
using parlen::test::waitUntil;
using Level = spdlog::level::level_enum;

constexpr const char* CHILD_ENVIRONMENT = "OMBRIX_TEST_CHILD";

// For a line starting "[YYYYMMDD HH:MM:SS.mmm] [tid N] ", the rest of it; otherwise empty.
std::string afterLogPrefix(const std::string& line) {
    const std::string shape = "[######## ##:##:##.###] [tid ";
    if (line.size() < shape.size()) {
        return {};
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == '#' ? !digit : line[i] != shape[i]) {
            return {};
        }
    }
    const size_t tid_end = line.find_first_not_of("0123456789", shape.size());
    if (tid_end == shape.size() || tid_end == std::string::npos || line.compare(tid_end, 2, "] ") != 0) {
        return {};
    }
    return line.substr(tid_end + 2);
}

// The lines with the library's prefix, then this level letter, a space and exactly the message.
size_t linesWith(const std::string& text, char level, const std::string& message) {
    size_t found = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        found += afterLogPrefix(line) == std::string(1, level) + " " + message ? 1 : 0;
    }
    return found;
}

// Runs this test program again in `directory`, so that the library loads there. Returns the
// exit status (-1 if it is still running after 30 s); the child's output goes to
// directory/stdout.txt and directory/stderr.txt.
int runSelfIn(const std::filesystem::path& directory, const std::string& gtest_filter,
              std::map<std::string, std::string> environment = {}) {
    ChildProcess child({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + gtest_filter},
                       directory, std::move(environment));
    return child.wait(30s);
}

TEST(OmbrixLogger, LoadingOpensTheLogFileInTheWorkingDirectoryAndAppends) {
    TempDir directory("ombrix-test");
    ASSERT_FALSE(directory.path().empty());
    ASSERT_EQ(runSelfIn(directory.path(), "-*"), 0);
    ASSERT_EQ(runSelfIn(directory.path(), "-*"), 0);

    const std::string written = readText(directory.path() / "logs" / "ombrix-log.txt");
    EXPECT_EQ(linesWith(written, 'E', "------------ ombrix start ------------"), 2u) << written;
    EXPECT_EQ(linesWith(written, 'I', "------------ ombrix VERSION 0.1.3 ------------"), 2u);
    EXPECT_EQ(linesWith(written, 'I',
                        "Signal handlers registered: SIGUSR1=decrease(more verbose), SIGUSR2=increase(less verbose)"),
              2u);
}

TEST(OmbrixLogger, LibraryWorksWhenItsLogFileCannotBeOpened) {
    TempDir directory("ombrix-test");
    ASSERT_FALSE(directory.path().empty());
    std::ofstream(directory.path() / "logs") << "a file where the log directory would go\n";
    ASSERT_EQ(runSelfIn(directory.path(), "OmbrixLoggerChild.*", {{CHILD_ENVIRONMENT, "1"}}), 0)
        << readText(directory.path() / "stdout.txt") << readText(directory.path() / "stderr.txt");
    EXPECT_NE(readText(directory.path() / "stderr.txt").find("log_util construction failed: "), std::string::npos);
    EXPECT_NE(readText(directory.path() / "stdout.txt").find("[  PASSED  ] 1 test"), std::string::npos);
}

// Runs only as the child of the test above, in a directory where "logs" is a plain file.
TEST(OmbrixLoggerChild, EntryPointsAndSignalsWorkWithoutTheLogFile) {
    if (std::getenv(CHILD_ENVIRONMENT) == nullptr) {
        GTEST_SKIP() << "runs as a child process of LibraryWorksWhenItsLogFileCannotBeOpened";
    }
    EXPECT_FALSE(ombrix::send_ombrix_str("nobody listens"));
    std::string missing = "/nonexistent/ttyACM9";
    ombrix::init_ombrix(missing, [](double, int) {});

    auto program_logger = std::make_shared<spdlog::logger>("program", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(program_logger);
    program_logger->set_level(Level::info);
    std::raise(SIGUSR2);
    EXPECT_TRUE(waitUntil([&] { return program_logger->level() == Level::warn; }, 10s));
    spdlog::drop("program");
}

TEST(OmbrixLogger, SendBeforeAnyInitFails) {
    LogTail log;
    EXPECT_FALSE(ombrix::send_ombrix_str("too early"));
    EXPECT_TRUE(log.contains("UartConnector is null, failed to send [too early] to ombrix."));
}

TEST(OmbrixLogger, SignalsStepTheLevelOfEveryLoggerOfTheProcess) {
    const auto library_logger = spdlog::get("ombrix");
    ASSERT_TRUE(library_logger);
    ASSERT_EQ(library_logger->level(), Level::info);
    auto program_logger = std::make_shared<spdlog::logger>("program", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(program_logger);
    program_logger->set_level(Level::info);
    LogTail log;

    struct Step {
        int signal;
        Level expected;
    };
    // A step that leaves the level unchanged is checked by the step after it.
    const std::vector<Step> steps = {
        {SIGUSR1, Level::debug}, {SIGUSR1, Level::trace}, {SIGUSR1, Level::trace}, {SIGUSR2, Level::debug},
        {SIGUSR2, Level::info},  {SIGUSR2, Level::warn},  {SIGUSR2, Level::err},   {SIGUSR2, Level::critical},
        {SIGUSR2, Level::off},   {SIGUSR2, Level::off},   {SIGUSR1, Level::critical}, {SIGUSR1, Level::err},
        {SIGUSR1, Level::warn},  {SIGUSR1, Level::info},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        std::raise(steps[i].signal);
        ASSERT_TRUE(waitUntil(
            [&] { return library_logger->level() == steps[i].expected && program_logger->level() == steps[i].expected; },
            10s))
            << "step " << i << ": library at " << spdlog::level::to_string_view(library_logger->level()).data()
            << ", program at " << spdlog::level::to_string_view(program_logger->level()).data();
    }
    spdlog::drop("program");

    ASSERT_TRUE(log.waitFor("Log level decreased to info by SIGUSR1"));
    const std::string written = log.text();
    EXPECT_NE(written.find("] [tid "), std::string::npos);
    EXPECT_NE(written.find(" I Log level decreased to debug by SIGUSR1"), std::string::npos);
    EXPECT_NE(written.find(" I Log level decreased to trace by SIGUSR1"), std::string::npos);
    EXPECT_NE(written.find(" I Log level increased to info by SIGUSR2"), std::string::npos);
    // Above info the line is filtered by the level it announces.
    EXPECT_EQ(written.find("Log level increased to warning by SIGUSR2"), std::string::npos);
    EXPECT_EQ(written.find("Log level increased to off by SIGUSR2"), std::string::npos);
}

}  // namespace
