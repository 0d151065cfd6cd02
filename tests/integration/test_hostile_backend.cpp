// Outside text never whole in the log: the real parlen process against a backend that sends a
// message of nearly 4 MiB with an unknown type, a control text with a 1 MiB value and a flood of
// small junk. Each leaves the log a few lines longer, not megabytes, and the memory of the
// process near where it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulated_robot_settings.h"
#include "simulation.h"
#include "support/process.h"

using namespace parlen::sim;
using parlen::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
#define PARLEN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLEN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef PARLEN_ADDRESS_SANITIZER
#define PARLEN_ADDRESS_SANITIZER 0
#endif

namespace {

// Resident memory of the process in KiB, from /proc; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

struct Attack {
    std::string name;
    std::vector<std::string> texts;
    bool in_dialog = false;  // sent while the robot listens, after a wake-up
};

std::vector<Attack> attacks() {
    std::vector<Attack> all;
    // Just under the 4 MiB message limit, nearly all of it the unknown type.
    all.push_back({"4 MiB unknown type", {json{{"type", std::string((4u << 20) - 64, 't')}}.dump()}});
    all.push_back({"1 MiB control value", {json{{"type", "control"}, {"value", std::string(1u << 20, 'v')}}.dump()}});
    Attack flood{"flood of small junk", {}};
    for (int i = 0; i < 20000; ++i) {
        switch (i % 4) {
            case 0: flood.texts.push_back(R"({"type":"junk","n":)" + std::to_string(i) + "}"); break;
            case 1: flood.texts.push_back("not json " + std::to_string(i)); break;
            case 2: flood.texts.push_back(R"({"no_type":)" + std::to_string(i) + "}"); break;
            default: flood.texts.push_back(R"({"type":"stt","text":)" + std::to_string(i) + "}"); break;
        }
    }
    all.push_back(std::move(flood));
    // An answer whose text holds a farewell: the farewell's line quotes it.
    all.push_back({"1 MiB farewell answer text",
                   {json{{"type", "tts"}, {"state", "start"}, {"text", "goodbye " + std::string(1u << 20, 'f')}}.dump()},
                   true});
    return all;
}

}  // namespace

TEST(HostileBackend, OutsideTextNeverFloodsTheLogNorTheMemory) {
    TempDir dir("parlen_hostile");
    SimulatedRobotSettings robot(dir.path());
    SimulationOptions options;
    options.work_dir = dir.path();
    options.parlen_executable = std::getenv("PARLEN_EXECUTABLE");
    options.log_level = "info";  // the shipped level
    Simulation sim(std::move(options));
    std::string why;
    ASSERT_TRUE(sim.start(why)) << why;

    // A control text without commands marks each attack's end in the log; once its console line
    // is out, everything sent before it has been handled (messages are handled in arrival order).
    auto mark = [&](int number) {
        const std::string marker = "marker-" + std::to_string(number);
        ASSERT_TRUE(sim.backend().sendText(json{{"type", "control"}, {"value", marker}}.dump()));
        ASSERT_TRUE(sim.output().waitFor("ASR (final): " + marker, 60s).has_value()) << marker;
    };
    mark(0);
    const long idle_kib = residentKiB(sim.parlenPid());
    ASSERT_GT(idle_kib, 0);

    const auto all = attacks();
    std::vector<long> resident;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].in_dialog) {
            const size_t from = sim.output().size();
            ASSERT_TRUE(sim.board().sendWakeup(90, 0));
            ASSERT_TRUE(sim.output().waitFor("-> LISTENING", 20s, from).has_value());
        }
        for (const auto& text : all[i].texts) {
            ASSERT_TRUE(sim.backend().sendText(text));
        }
        mark(static_cast<int>(i + 1));
        resident.push_back(residentKiB(sim.parlenPid()));
    }
    ASSERT_EQ(sim.stop(SIGTERM, 10s), 15);  // the log is flushed on the way out

    const std::string log = parlen::test::readText(sim.logPath());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        const size_t from = log.find("[Control] Received command: marker-" + std::to_string(i));
        const size_t to = log.find("[Control] Received command: marker-" + std::to_string(i + 1));
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        const size_t growth = to - from;
        const long rss_growth_kib = resident[i] - idle_kib;
        std::cout << "[ figure ] " << all[i].name << ": log +" << growth << " bytes, RSS " << idle_kib << " -> "
                  << resident[i] << " KiB" << std::endl;
        EXPECT_LT(growth, 64u * 1024);
        // AddressSanitizer holds freed memory in quarantine: there the figure says nothing.
#if !PARLEN_ADDRESS_SANITIZER
        EXPECT_LT(rss_growth_kib, 4 * 1024);
#else
        (void)rss_growth_kib;
#endif
    }
}
