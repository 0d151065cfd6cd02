#pragma once

// Reading a metrics file in Prometheus' text format in tests: the strict check of
// tests/support/check_metrics.py (with Debian's python3-prometheus-client), and one sample's value.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace parlen::test {

// Empty when the file passes; otherwise what the check found wrong. With `earlier`, also that no
// counter went down since that file.
inline std::string metricsFileProblems(const std::filesystem::path& file, const std::filesystem::path& earlier = {}) {
    const char* source = std::getenv("PARLEN_SOURCE_DIR");
    const std::string script = std::string(source != nullptr ? source : ".") + "/tests/support/check_metrics.py";
    std::string command = "/usr/bin/python3 '" + script + "' '" + file.string() + "'";
    if (!earlier.empty()) {
        command += " '" + earlier.string() + "'";
    }
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot run " + command;
    }
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        output += buffer.data();
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        return output.empty() ? "the check failed with status " + std::to_string(status) : output;
    }
    return {};
}

// The value of the sample written exactly as `series` (name and labels as rendered), if present.
inline std::optional<double> sampleValue(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
            const std::string value = line.substr(series.size() + 1);
            if (value == "NaN") {
                return std::numeric_limits<double>::quiet_NaN();
            }
            return std::strtod(value.c_str(), nullptr);
        }
    }
    return std::nullopt;
}

}  // namespace parlen::test
