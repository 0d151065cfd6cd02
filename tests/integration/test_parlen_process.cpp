// Black-box tests of the parlen process: start-up, configuration failures and signals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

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

// The log of a stop by signal: received, the monitor stopped, complete, in this order.
void expectStopLines(const std::string& text, int signal_number) {
    const auto received = positionOf(text, "Received signal " + std::to_string(signal_number) + ", shutting down...");
    const auto monitor = positionOf(text, "Performance monitor stopped");
    const auto complete = positionOf(text, "Parlen shutdown complete");
    EXPECT_LT(received, monitor);
    EXPECT_LT(monitor, complete);
    EXPECT_EQ(text.find("Parlen stopped normally"), std::string::npos);
}

// A loopback port that nothing listens on: connections to it are refused at once.
uint16_t closedLoopbackPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(socket, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(socket);
    return ntohs(address.sin_port);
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

        expectStopLines(log(), c.signal_number);
    }
}

// The backend refuses every connection, so start-up waits the whole connect wait (5 s) for it,
// and there is no board. A signal in that wait is acted on at once, with the same stop as after
// start-up.
TEST_F(ParlenProcess, SignalDuringStartUpStopsAtOnce) {
    const auto config = writeConfig("monitoring:\n  enabled: true\n  report_interval: 60\n"
                                    "network:\n  websocket:\n    url: \"ws://127.0.0.1:" +
                                    std::to_string(closedLoopbackPort()) + "/dialog\"\n");
    const auto started = std::chrono::steady_clock::now();
    auto parlen = start({config});
    // One second after start, and in the connect wait, whichever comes later.
    ASSERT_TRUE(waitUntil([&] { return parlen->out().find("Connecting to WebSocket: ") != std::string::npos; }, 60s))
        << parlen->out() << parlen->err();
    std::this_thread::sleep_until(started + 1s);  // the moment of the signal, part of the scenario
    parlen->signal(SIGTERM);
    EXPECT_EQ(parlen->wait(60s), 15) << parlen->out() << parlen->err();

    const std::string text = log();
    // The stop did not wait out the four seconds left of the connect wait, however long a loaded
    // machine took over the rest.
    EXPECT_EQ((text + parlen->out()).find("[WebSocket] Connection timeout after"), std::string::npos) << text;
    expectStopLines(text, SIGTERM);
    positionOf(text, "Stopping DialogController...");
    EXPECT_EQ(text.find("Parlen started successfully"), std::string::npos) << "the signal came after start-up";
    // Start-up ended by itself once cut short; it was not left behind.
    EXPECT_EQ(text.find("Start-up did not end"), std::string::npos) << text;
    EXPECT_NE(parlen->out().find("DialogController start-up cut short by stop"), std::string::npos) << parlen->out();
}
