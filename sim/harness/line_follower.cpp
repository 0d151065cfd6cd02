/*
 * Drains the file up to its current end into a buffer that outlives the call, then cuts the
 * finished lines off its front.
 */
#include "line_follower.h"

namespace parlen::sim {

LineFollower::LineFollower(std::filesystem::path path) : path_(std::move(path)) {}

std::vector<std::string> LineFollower::readNewLines() {
    if (!file_.is_open()) {
        file_.open(path_, std::ios::binary);
        if (!file_.is_open()) {
            return {};
        }
    }
    char buffer[16384];
    for (;;) {
        file_.read(buffer, sizeof(buffer));
        const std::streamsize got = file_.gcount();
        if (got <= 0) {
            break;
        }
        partial_.append(buffer, static_cast<size_t>(got));
    }
    file_.clear();  // at the end of the file for now: read on from here next time
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t newline = partial_.find('\n'); newline != std::string::npos; newline = partial_.find('\n', begin)) {
        lines.push_back(partial_.substr(begin, newline - begin));
        begin = newline + 1;
    }
    // After "ab\ncd" this keeps "cd", which the next call's bytes complete; with no newline read,
    // begin is still 0 and nothing is dropped.
    partial_.erase(0, begin);
    return lines;
}

}  // namespace parlen::sim
