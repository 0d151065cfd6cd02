/*
 * Parses the journal file afresh on every query: calls filters what entries returns and count
 * takes the size of that, so two queries may differ while the file still grows.
 */
#include "robot_journal.h"

#include <fstream>

namespace parlen::sim {

RobotJournal::RobotJournal(std::string path) : path_(std::move(path)) {}

std::vector<nlohmann::json> RobotJournal::entries() const {
    std::vector<nlohmann::json> result;
    std::ifstream file(path_);
    std::string line;
    while (std::getline(file, line)) {
        if (file.eof()) {
            break;  // no newline yet: the writer is still at it
        }
        // With exceptions switched off a malformed line yields a discarded value, which is skipped
        // below instead of ending the read.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) {
            result.push_back(std::move(entry));
        }
    }
    return result;
}

std::vector<nlohmann::json> RobotJournal::calls(const std::string& operation) const {
    std::vector<nlohmann::json> result;
    for (auto& entry : entries()) {
        if (entry.value("op", "") == operation) {
            result.push_back(std::move(entry));
        }
    }
    return result;
}

size_t RobotJournal::count(const std::string& operation) const {
    return calls(operation).size();
}

}  // namespace parlen::sim
