#pragma once

// Turns a control text from the cloud into robot commands. The grammar: commands separated by
// ";", each a navigation request ("导航" / "navigation" / "navigate", ":", the destination) or a
// keyword optionally followed by "," and a number:
//   前 forward, 后 backward, 左移 left, 右移 right      seconds, integer, default 1
//   左转 turn_left, 右转 turn_right                     degrees, decimal, default 45 (45 degrees/s)
//   趴下 lie_down, 起立 stand_up, 停 stop, 摇头 shake_head, 摆尾 wag_tail, 招呼 wave (no argument)
// Keywords match exactly (case-sensitive) after trimming.
//
// A motion item whose argument is unreadable, negative, out of range or lasts longer than the
// motion cap is refused: it becomes INVALID with its reason and parse logs it as a warning. The
// other items of the text stand. Nothing is thrown.
//
// Holds its cap, fixed at construction, and the throttle of its refusal warnings (a control text
// may hold thousands of refused items): any thread may call, concurrently.

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log_throttle.h"
#include "common/types.h"
#include "robot/motion_limits.h"

namespace parlen::robot {

enum class CommandType : int32_t {
    MOTION = 0,
    ACTION = 1,
    NAVIGATION = 2,
    INVALID = 3,
};

// Only the fields of its type are set; the others stay default.
struct ParsedCommand {
    CommandType type = CommandType::INVALID;
    common::MotionCommand motion;
    std::string action;       // always the Chinese name, whichever form the text used
    std::string destination;  // trimmed, as written
    // INVALID only: why a motion item was refused; empty when the item matched no rule at all.
    std::string reason;
};

class CommandParser {
public:
    // The action that "停" and "stop" parse to: the emergency stop.
    static constexpr const char* STOP_ACTION = "停";

    // Motions longer than max_motion_duration are refused; the cap is clamped to what the 32-bit
    // millisecond field of a motion holds (and to zero from below).
    explicit CommandParser(std::chrono::milliseconds max_motion_duration = kDefaultMaxMotionDuration);

    // The valid commands of the text, in text order; empty when it holds none. Items that match no
    // rule are dropped silently (in multi-turn mode ordinary speech arrives here too); refused
    // items are dropped with one warning each, "[Control] Refused command: " + the item + " (" +
    // the reason + ")". refused, when given, receives the count of refused items.
    std::vector<ParsedCommand> parse(const std::string& text, size_t* refused = nullptr) const;

    // One item; INVALID when it matches no rule (empty reason) or is refused (reason set).
    ParsedCommand parseSingleCommand(const std::string& item) const;

    std::chrono::milliseconds maxMotionDuration() const { return std::chrono::milliseconds(max_motion_ms_); }

    // The pieces between delimiters, as a line reader with that delimiter reads them: an empty
    // piece between adjacent delimiters or before a leading one counts; a delimiter at the very
    // end adds no empty piece; an empty text gives none.
    static std::vector<std::string> split(const std::string& text, char delimiter);

    // Without leading and trailing blanks, tabs, newlines and carriage returns.
    static std::string trim(const std::string& text);

private:
    uint32_t max_motion_ms_;
    // Shared by copies of the parser, which stays copyable.
    std::shared_ptr<common::LogThrottle> refused_log_ =
        std::make_shared<common::LogThrottle>("[Control] Refused command");
};

}  // namespace parlen::robot
