#include "robot/command_parser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/log_excerpt.h"
#include "common/logger.h"

namespace parlen::robot {

namespace {

// A row fixes the velocities, with the sign giving the direction; the argument of the command
// decides how long they hold.
struct MotionKeyword {
    const char* chinese;
    const char* english;
    float x;
    float y;
    float yaw;
};

constexpr std::array<MotionKeyword, 4> kStraightMotions{{
    {"前", "forward", 1.0f, 0.0f, 0.0f},
    {"后", "backward", -1.0f, 0.0f, 0.0f},
    {"左移", "left", 0.0f, 1.0f, 0.0f},
    {"右移", "right", 0.0f, -1.0f, 0.0f},
}};

constexpr std::array<MotionKeyword, 2> kTurns{{
    {"左转", "turn_left", 0.0f, 0.0f, 45.0f},
    {"右转", "turn_right", 0.0f, 0.0f, -45.0f},
}};

struct ActionKeyword {
    const char* chinese;
    const char* english;
};

constexpr std::array<ActionKeyword, 6> kActions{{
    {"趴下", "lie_down"},
    {"起立", "stand_up"},
    {"停", "stop"},
    {"摇头", "shake_head"},
    {"摆尾", "wag_tail"},
    {"招呼", "wave"},
}};

constexpr std::array<const char*, 3> kNavigationKeys{"导航", "navigation", "navigate"};

// Must match the size of the yaw values in kTurns, because a turn is timed as angle divided by
// rate: 90 / 45 * 1000 gives 2000 ms.
constexpr float kTurnRateDegreesPerSecond = 45.0f;
constexpr uint32_t kDefaultDurationMs = 1000;
// Signed and 64 bits wide, so that the constructor can clamp a negative cap to zero before
// narrowing it to uint32_t.
constexpr int64_t kMaxDurationMs = std::numeric_limits<uint32_t>::max();

// Serves both row types, since each has a chinese and an english name. The result points into the
// table itself, or is null when no row matches.
template <typename Table>
const typename Table::value_type* find(const Table& table, const std::string& keyword) {
    for (const auto& entry : table) {
        if (keyword == entry.chinese || keyword == entry.english) {
            return &entry;
        }
    }
    return nullptr;
}

bool isNavigationKey(const std::string& key) {
    for (const char* navigation_key : kNavigationKeys) {
        if (key == navigation_key) {
            return true;
        }
    }
    return false;
}

ParsedCommand motion(const MotionKeyword& keyword, uint32_t duration_ms) {
    ParsedCommand command;
    command.type = CommandType::MOTION;
    command.motion.x = keyword.x;
    command.motion.y = keyword.y;
    command.motion.yaw = keyword.yaw;
    command.motion.duration_ms = duration_ms;
    return command;
}

ParsedCommand refused(std::string reason) {
    ParsedCommand command;
    command.reason = std::move(reason);
    return command;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// A number read as the standard string conversions read it (leading blanks, a sign, the longest
// numeric prefix; "2abc" is 2), or why it cannot be.
struct Number {
    double value = 0.0;
    std::string problem;
};

Number readInteger(const std::string& text) {
    // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
    // look out of range.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return {0.0, "argument " + quoted(text) + " is not a number"};
    }
    // Where long has 64 bits, 3000000000 converts without ERANGE, so the 32-bit bounds are tested
    // too. They also keep the later multiplication by 1000 within int64_t.
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return {0.0, "argument " + quoted(text) + " is out of range"};
    }
    return {static_cast<double>(value), ""};
}

Number readDecimal(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str()) {
        return {0.0, "argument " + quoted(text) + " is not a number"};
    }
    if (errno == ERANGE) {
        return {0.0, "argument " + quoted(text) + " is out of range"};
    }
    // strtof accepts the words "inf" and "nan" without reporting ERANGE, so they need a check of
    // their own.
    if (!std::isfinite(value)) {
        return {0.0, "argument " + quoted(text) + " is not a finite number"};
    }
    return {static_cast<double>(value), ""};
}

}  // namespace

CommandParser::CommandParser(std::chrono::milliseconds max_motion_duration)
    : max_motion_ms_(static_cast<uint32_t>(std::clamp<int64_t>(max_motion_duration.count(), 0, kMaxDurationMs))) {}

std::vector<ParsedCommand> CommandParser::parse(const std::string& text, size_t* refused) const {
    std::vector<ParsedCommand> commands;
    size_t refused_items = 0;
    for (const auto& item : split(text, ';')) {
        if (item.empty()) {
            continue;
        }
        ParsedCommand command = parseSingleCommand(item);
        if (command.type != CommandType::INVALID) {
            commands.push_back(std::move(command));
        } else if (!command.reason.empty()) {
            ++refused_items;
            refused_log_->warn("[Control] Refused command: " + common::excerpt(trim(item)) + " (" +
                               common::excerpt(command.reason) + ")");
        }
    }
    if (refused != nullptr) {
        *refused = refused_items;
    }
    return commands;
}

ParsedCommand CommandParser::parseSingleCommand(const std::string& item) const {
    ParsedCommand command;

    const auto navigation = split(item, ':');
    // Exactly two pieces are required: "navigate:a:b" gives three, falls through to the keyword
    // tables and matches nothing there.
    if (navigation.size() == 2 && isNavigationKey(trim(navigation[0]))) {
        command.type = CommandType::NAVIGATION;
        command.destination = trim(navigation[1]);
        return command;
    }

    const auto pieces = split(item, ',');
    if (pieces.empty()) {
        return command;
    }
    const std::string keyword = trim(pieces[0]);
    const std::string argument = pieces.size() >= 2 ? trim(pieces[1]) : std::string();
    const std::string over_cap =
        "longer than the motion cap of " + describeDuration(std::chrono::milliseconds(max_motion_ms_));

    if (const auto* straight = find(kStraightMotions, keyword)) {
        // The default is held to the cap as well: with a cap below 1000 ms a plain "forward" is
        // refused.
        if (argument.empty()) {
            return kDefaultDurationMs <= max_motion_ms_ ? motion(*straight, kDefaultDurationMs) : refused(over_cap);
        }
        const Number seconds = readInteger(argument);
        if (!seconds.problem.empty()) {
            return refused(seconds.problem);
        }
        // Negative seconds would wrap into a duration of weeks.
        if (seconds.value < 0) {
            return refused("argument " + quoted(argument) + " is negative");
        }
        const int64_t duration_ms = static_cast<int64_t>(seconds.value) * 1000;
        // Compared in 64 bits, before the cast below could wrap a long duration into a short one.
        if (duration_ms > max_motion_ms_) {
            return refused(over_cap);
        }
        return motion(*straight, static_cast<uint32_t>(duration_ms));
    }

    if (const auto* turn = find(kTurns, keyword)) {
        if (argument.empty()) {
            return kDefaultDurationMs <= max_motion_ms_ ? motion(*turn, kDefaultDurationMs) : refused(over_cap);
        }
        const Number degrees = readDecimal(argument);
        if (!degrees.problem.empty()) {
            return refused(degrees.problem);
        }
        if (degrees.value < 0.0) {
            return refused("argument " + quoted(argument) + " is negative");
        }
        // Single precision, truncated toward zero: a turn of 30 degrees lasts 666 ms.
        const float duration_ms = static_cast<float>(degrees.value) / kTurnRateDegreesPerSecond * 1000.0f;
        // Tested before the cast, since converting a float too large for uint32_t is undefined; a
        // product that overflowed to infinity is refused here too. The + 1.0 allows for the
        // truncation: with a cap of 10000 ms, 10000.5 still passes and becomes 10000.
        if (!(static_cast<double>(duration_ms) < static_cast<double>(max_motion_ms_) + 1.0)) {
            return refused(over_cap);
        }
        return motion(*turn, static_cast<uint32_t>(duration_ms));
    }

    // An argument after an action is ignored, so "wave,5" means the same as "wave".
    if (const auto* action = find(kActions, keyword)) {
        command.type = CommandType::ACTION;
        command.action = action->chinese;
    }
    return command;
}

std::vector<std::string> CommandParser::split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Ending once start reaches the size is what drops a last empty piece: "a;" gives "a", while
    // "a;;b" gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string CommandParser::trim(const std::string& text) {
    static constexpr const char* kBlanks = " \t\n\r";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace parlen::robot
