#pragma once

// Reads a file that another process appends lines to, a piece at a time: each call returns the
// lines completed since the previous one, so that a long run never parses its records twice.
// A line still being written stays back until its newline has arrived. A file that does not
// exist yet reads as empty.
//
// Not thread-safe: one caller.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlen::sim {

class LineFollower {
public:
    explicit LineFollower(std::filesystem::path path);

    std::vector<std::string> readNewLines();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::ifstream file_;
    std::string partial_;
};

}  // namespace parlen::sim
