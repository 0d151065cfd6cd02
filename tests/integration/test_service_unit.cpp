// The configured systemd unit as systemd sees it: `systemd-analyze verify` finds nothing to say
// about it, and `systemd-analyze security` rates its hardening. The unit names the install prefix;
// the test gives it a prefix of its own holding the built parlen, so that verify can check the
// command it starts.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/process.h"

using namespace parlen::test;

namespace {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error
};

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        result.output.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ServiceUnit : public ::testing::Test {
protected:
    TempDir root{"parlen_unit"};
    std::filesystem::path unit;

    void SetUp() override {
        for (const char* name : {"PARLEN_UNIT", "PARLEN_INSTALL_PREFIX", "PARLEN_EXECUTABLE"}) {
            ASSERT_NE(std::getenv(name), nullptr) << name;
        }
        if (run("command -v systemd-analyze").status != 0) {
            GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
        }
        const std::filesystem::path prefix = root.path() / "prefix";
        std::filesystem::create_directories(prefix / "bin");
        std::filesystem::create_directories(prefix / "logs");
        std::filesystem::create_symlink(std::getenv("PARLEN_EXECUTABLE"), prefix / "bin" / "parlen");
        const std::string text = readText(std::getenv("PARLEN_UNIT"));
        ASSERT_NE(text.find("ExecStart=" + std::string(std::getenv("PARLEN_INSTALL_PREFIX")) + "/bin/parlen"),
                  std::string::npos)
            << text;
        unit = root.path() / "parlen.service";
        std::ofstream(unit) << replaceAll(text, std::getenv("PARLEN_INSTALL_PREFIX"), prefix.string());
    }
};

}  // namespace

TEST_F(ServiceUnit, VerifiesWithoutAWord) {
    const CommandResult verify = run("systemd-analyze verify '" + unit.string() + "'");
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Unknown keys and bad values are only warnings, with status 0.
    EXPECT_EQ(verify.output, "");
}

// The score is recorded in the README's health reporting section; this keeps the hardening from
// slipping back past it. Lower is better: 10 is no hardening at all.
TEST_F(ServiceUnit, SecurityExposureStaysLow) {
    const CommandResult security = run("systemd-analyze security --offline=yes '" + unit.string() + "'");
    if (security.output.find("--offline") != std::string::npos && security.status != 0) {
        GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << security.output;
    }
    ASSERT_EQ(security.status, 0) << security.output;
    std::smatch score;
    ASSERT_TRUE(std::regex_search(security.output, score,
                                  std::regex(R"(Overall exposure level for parlen\.service: ([0-9]+\.[0-9]+))")))
        << security.output;
    RecordProperty("exposure", score[1].str());
    std::printf("systemd-analyze security: exposure %s\n", score[1].str().c_str());
    EXPECT_LE(std::stod(score[1].str()), 2.0) << security.output;
}
