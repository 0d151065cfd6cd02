#include "common/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace parlen::common;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// The logger initializes once per process, so every case runs in a fresh process of its own
// (threadsafe death tests re-run the binary). The console writes to standard output, which is
// pointed at standard error there, where the death test can read it.
TEST(LoggerDeathTest, AFileThatCannotBeSetUpLeavesTheConsoleLoggingWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    // The re-run test inherits the directory through the environment, so that both see one.
    if (std::getenv("PARLEN_LOGGER_TEST_DIR") == nullptr) {
        const auto made = std::filesystem::temp_directory_path() / ("parlen_logger_fallback_" + std::to_string(::getpid()));
        ::setenv("PARLEN_LOGGER_TEST_DIR", made.c_str(), 1);
    }
    const std::filesystem::path dir = std::getenv("PARLEN_LOGGER_TEST_DIR");
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plain_file") << "not a directory";
    const std::string good_path = (dir / "parlen.log").string();
    const std::string under_a_file = (dir / "plain_file" / "parlen.log").string();

    struct Case {
        std::string path;
        uint64_t max_size_mb;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {good_path, 0, "the file size limit of 0 MiB cannot be used"},
        {under_a_file, 10, "Failed opening file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
                Logger& logger = Logger::getInstance();
                logger.initialize(true, true, c.path, LogLevel::INFO, c.max_size_mb, 2);
                logger.info("a line after the file failed");
                logger.flush();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0),
            AllOf(HasSubstr("Logger initialized: console=true, file=false, level=2"),
                  HasSubstr("] [error] ["),
                  HasSubstr("[Logger] Cannot log to the file " + c.path + ": " + c.reason),
                  HasSubstr("a line after the file failed"), Not(HasSubstr("Failed to initialize logger"))));
    }
    // With the console off as well, the reason still reaches standard error.
    EXPECT_EXIT(
        {
            Logger::getInstance().initialize(false, true, under_a_file, LogLevel::INFO, 10, 2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("[Logger] Cannot log to the file " + under_a_file + ": "));
    EXPECT_FALSE(std::filesystem::exists(good_path));
    std::filesystem::remove_all(dir);
}

// The logger is a process-wide singleton that initializes once, so the whole life of it is one test.
TEST(Logger, LifecycleFormatsAndFlushing) {
    const auto dir = std::filesystem::temp_directory_path() / ("parlen_logger_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto path = dir / "nested" / "parlen.log";
    Logger& logger = Logger::getInstance();

    logger.info("before initialize");
    logger.flush();
    EXPECT_FALSE(std::filesystem::exists(path));

    logger.initialize(false, true, path.string(), LogLevel::INFO, 1, 2);
    logger.initialize(false, true, (dir / "other.log").string(), LogLevel::TRACE, 1, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));

    logger.debug("hidden debug line");
    logger.warn("braces {} and {0} stay");
    // Warnings are flushed as soon as they are written.
    const std::string after_warn = readFile(path);
    EXPECT_NE(after_warn.find("] [warning] ["), std::string::npos) << after_warn;
    EXPECT_NE(after_warn.find("braces {} and {0} stay"), std::string::npos);
    EXPECT_NE(after_warn.find("Logger initialized: console=false, file=true, level=2"), std::string::npos);
    EXPECT_EQ(after_warn.find("before initialize"), std::string::npos);
    EXPECT_EQ(after_warn.find("hidden debug line"), std::string::npos);

    logger.logEvent("system.test", {{"zeta", "last"}, {"alpha", "first"}});
    logger.logEvent("system.empty", {});
    logger.logMetric("cpu", 12.5, "%");
    logger.logMetric("big", 1e7, "");
    logger.setLevel(static_cast<LogLevel>(6));
    logger.debug("still hidden after an invalid level");
    logger.setLevel(LogLevel::DEBUG);
    logger.debug("visible debug line");
    logger.flush();

    const std::string text = readFile(path);
    EXPECT_NE(text.find("[EVENT] type=system.test alpha=first zeta=last\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[EVENT] type=system.empty\n"), std::string::npos);
    EXPECT_NE(text.find("[METRIC] cpu=12.5%\n"), std::string::npos);
    EXPECT_NE(text.find("[METRIC] big=1e+07\n"), std::string::npos);
    EXPECT_EQ(text.find("still hidden after an invalid level"), std::string::npos);
    EXPECT_NE(text.find("] [debug] ["), std::string::npos);
    std::filesystem::remove_all(dir);
}
