#pragma once

// Turns a control text from the cloud into robot commands. The grammar: commands separated by
// ";", each a navigation request ("导航" / "navigation" / "navigate", ":", the destination) or a
// keyword optionally followed by "," and a number:
//   前 forward, 后 backward, 左移 left, 右移 right      seconds, integer, default 1
//   左转 turn_left, 右转 turn_right                     degrees, decimal, default 45 (45 degrees/s)
//   趴下 lie_down, 起立 stand_up, 停 stop, 摇头 shake_head, 摆尾 wag_tail, 招呼 wave (no argument)
// Keywords match exactly (case-sensitive) after trimming. Stateless; any thread may call.

#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"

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
};

class CommandParser {
public:
    // All valid commands of the text, in text order; empty when it holds none. Items that match
    // no rule are dropped.
    // Throws std::invalid_argument when a motion's argument does not start with a number, and
    // std::out_of_range when it is too large to convert: the whole text is then refused, so no
    // command of it is executed. Callers handling cloud messages catch both.
    static std::vector<ParsedCommand> parse(const std::string& text);

    // One item; INVALID when it matches no rule, or when its argument is negative or gives a
    // duration that does not fit the 32-bit millisecond field. Throws as parse does.
    static ParsedCommand parseSingleCommand(const std::string& item);

    // The pieces between delimiters, as a line reader with that delimiter reads them: an empty
    // piece between adjacent delimiters or before a leading one counts; a delimiter at the very
    // end adds no empty piece; an empty text gives none.
    static std::vector<std::string> split(const std::string& text, char delimiter);

    // Without leading and trailing blanks, tabs, newlines and carriage returns.
    static std::string trim(const std::string& text);
};

}  // namespace parlen::robot
