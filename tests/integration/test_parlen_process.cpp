// Black-box tests of the parlen process: start-up, configuration failures and signals.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/process.h"
#include "support/wait.h"

using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

class ParlenProcess : public ::testing::Test {
protected:
    TempDir root{"parlen_process"};
    std::filesystem::path bin = root.path() / "bin";

    void SetUp() override {
        ASSERT_NE(std::getenv("PARLEN_EXECUTABLE"), nullptr);
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(root.path() / "config");
    }

    std::string writeConfig(const std::string& extra) {
        const auto path = root.path() / "config" / "test.yaml";
        std::ofstream(path) << "logging:\n  console: true\n" << extra;
        return "../config/test.yaml";
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), std::getenv("PARLEN_EXECUTABLE"));
        // No board on this path: the detector idles and the service keeps running.
        return std::make_unique<ChildProcess>(args, bin, std::map<std::string, std::string>{
                                                             {"OMBRIX_DEVICE", (root.path() / "no-board").string()}});
    }

    std::string log() const { return readText(root.path() / "logs" / "parlen.log"); }
};

size_t positionOf(const std::string& text, const std::string& line) {
    const auto found = text.find(line);
    EXPECT_NE(found, std::string::npos) << "missing: " << line << "\n" << text;
    return found;
}

}  // namespace

TEST_F(ParlenProcess, MissingDefaultConfigurationFailsWithStatusOne) {
    auto parlen = start({});
    EXPECT_EQ(parlen->wait(30s), 1);
    const std::string banner = std::string(49, '=') + "\n  Parlen - Robot Dialog System\n  Version: 1.0.0\n" +
                               std::string(49, '=') + "\n\n";
    EXPECT_EQ(parlen->out().rfind(banner, 0), 0u) << parlen->out();
    EXPECT_EQ(parlen->err(), "Failed to load config from: ../config/default_config.yaml\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "logs"));
}

TEST_F(ParlenProcess, UnknownLevelTextRunsAtInfoAndIsRecordedAsWritten) {
    const auto config = writeConfig("  level: warning\nmonitoring:\n  enabled: false\n");
    auto parlen = start({config, "ignored-extra-argument"});
    ASSERT_TRUE(waitUntil([&] { return parlen->out().find("Parlen started successfully") != std::string::npos; }, 60s))
        << parlen->out() << parlen->err();
    parlen->signal(SIGTERM);
    EXPECT_EQ(parlen->wait(60s), 15);
    const std::string text = log();
    positionOf(text, "Logger initialized: console=true, file=true, level=2");
    positionOf(text, "[EVENT] type=system.startup config_file=../config/test.yaml log_level=warning version=1.0.0");
    EXPECT_EQ(text.find("Performance monitor"), std::string::npos);
    EXPECT_NE(parlen->out().find("Config loaded from: ../config/test.yaml"), std::string::npos);
}

TEST_F(ParlenProcess, SignalsStopInOrderWithTheSignalAsStatus) {
    struct Case {
        int signal_number;
        int status;
    };
    for (const Case& c : {Case{SIGTERM, 15}, Case{SIGINT, 2}}) {
        std::filesystem::remove_all(root.path() / "logs");
        // Monitoring on with its default 60 s interval: the stop must not wait for the next report.
        const auto config = writeConfig("monitoring:\n  enabled: true\n  report_interval: 60\n");
        auto parlen = start({config});
        ASSERT_TRUE(waitUntil([&] { return parlen->out().find("[EVENT] type=system.ready status=running") != std::string::npos; },
                              60s))
            << parlen->out() << parlen->err();
        const auto signalled = std::chrono::steady_clock::now();
        parlen->signal(c.signal_number);
        EXPECT_EQ(parlen->wait(60s), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);

        const std::string text = log();
        const auto received = positionOf(text, "Received signal " + std::to_string(c.signal_number) + ", shutting down...");
        const auto monitor = positionOf(text, "Performance monitor stopped");
        const auto complete = positionOf(text, "Parlen shutdown complete");
        EXPECT_LT(received, monitor);
        EXPECT_LT(monitor, complete);
        EXPECT_EQ(text.find("Parlen stopped normally"), std::string::npos);
    }
}
