#pragma once

// Reads the journal of the stand-in robot SDK (one JSON object per line, see README.md), for
// tests and benchmarks that check what the service made the robot do. The file may be written
// to while it is read: a line that is not complete yet is left out.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlen::sim {

class RobotJournal {
public:
    explicit RobotJournal(std::string path);

    const std::string& path() const { return path_; }

    // Every complete entry, in the order written; empty when the file does not exist.
    std::vector<nlohmann::json> entries() const;
    // The entries of one operation, for example "Sport::move".
    std::vector<nlohmann::json> calls(const std::string& operation) const;
    size_t count(const std::string& operation) const;

private:
    std::string path_;
};

}  // namespace parlen::sim
