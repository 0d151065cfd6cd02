/*
 * Reads Linux's /proc by process id on every call. sample takes its four readings one after
 * another, so they are close together but not from one instant.
 */
#include "process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace parlen::sim {

ProcessSample ProcessProbe::sample() const {
    return {residentKib(), fileDescriptors(), threads(), cpuSeconds()};
}

int64_t ProcessProbe::residentKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stoll skips the blanks and stops before the unit: "VmRSS:   5120 kB" gives 5120.
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

int ProcessProbe::countEntries(const char* folder) const {
    std::error_code error;
    int count = 0;
    // The error_code forms end the loop, instead of throwing, when the process or an entry
    // vanishes during the walk.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/" + folder, error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

int ProcessProbe::fileDescriptors() const { return countEntries("fd"); }

int ProcessProbe::threads() const { return countEntries("task"); }

double ProcessProbe::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    // close + 2 steps over the parenthesis and the blank after it, so the first field read is
    // number 3; counting from 3 puts utime at 14 and stime at 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // The fields count clock ticks: at 100 ticks a second, 250 + 50 ticks are 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace parlen::sim
