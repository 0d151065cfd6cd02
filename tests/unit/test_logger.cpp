#include "common/logger.h"

#include <gtest/gtest.h>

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
