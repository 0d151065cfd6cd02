/*
 * Checks the command parser by feeding it control texts and comparing the commands that come back.
 * Tables pair a text with its expected commands, and one helper compares the two lists field by
 * field. The parse method drops what it refuses, so reasons are read by giving a single item to
 * parseSingleCommand. Further tests cover the duration cap, the log lines written for refusals,
 * the two string helpers and random texts. The log test is the one that touches process-wide
 * state, through the Logger singleton.
 */
#include "robot/command_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/logger.h"
#include "support/process.h"

using parlen::common::Logger;
using parlen::common::LogLevel;
using parlen::robot::CommandParser;
using parlen::robot::CommandType;
using parlen::robot::ParsedCommand;
using namespace std::chrono_literals;

namespace {

// Flat picture of one parsed command. Fields that do not apply to the type keep zero or the empty
// string and are compared as well, so a motion that also carried an action name would fail.
struct Expected {
    CommandType type;
    float x = 0.0f;
    float y = 0.0f;
    float yaw = 0.0f;
    uint32_t duration_ms = 0;
    std::string action;
    std::string destination;
};

// The braces fill Expected by position, so its fields must keep their order: type, x, y, yaw,
// duration, action, destination.
Expected motion(float x, float y, float yaw, uint32_t duration_ms) {
    return {CommandType::MOTION, x, y, yaw, duration_ms, "", ""};
}
Expected action(const std::string& name) {
    return {CommandType::ACTION, 0, 0, 0, 0, name, ""};
}
Expected navigation(const std::string& destination) {
    return {CommandType::NAVIGATION, 0, 0, 0, 0, "", destination};
}

struct ParseCase {
    std::string text;
    std::vector<Expected> expected;
};

// ASSERT_EQ leaves only this helper, not the calling test, so the remaining table rows still run.
// It has to come before the loop, which indexes actual by the size of expected.
void expectCommands(const std::string& text, const std::vector<ParsedCommand>& actual,
                    const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << "text: " << text;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Names the text and the position in each failure below, since one loop checks many
        // commands of many rows.
        SCOPED_TRACE("text: " + text + ", command " + std::to_string(i));
        EXPECT_EQ(actual[i].type, expected[i].type);
        // Floats are compared exactly. That works because the expected speeds are 0, 1 and 45,
        // which a float holds without rounding.
        EXPECT_EQ(actual[i].motion.x, expected[i].x);
        EXPECT_EQ(actual[i].motion.y, expected[i].y);
        EXPECT_EQ(actual[i].motion.yaw, expected[i].yaw);
        EXPECT_EQ(actual[i].motion.duration_ms, expected[i].duration_ms);
        EXPECT_EQ(actual[i].action, expected[i].action);
        EXPECT_EQ(actual[i].destination, expected[i].destination);
    }
}

}  // namespace

TEST(CommandParserTest, ParsesControlTexts) {
    // A straight move reads whole seconds: "forward,2.9" gives 2000 ms. A turn reads degrees at a
    // rate of 45 per second: 90 gives 2000 ms, 22.5 gives 500 ms, and 30 gives 666.67 ms, cut to
    // 666. Without a number either kind lasts 1000 ms. At the cap, 1350.04 degrees come to 30000.9
    // ms and are cut to 30000, which passes, while 1350.1 degrees come to 30002 ms and are
    // refused.
    const std::vector<ParseCase> cases = {
        // Worked values.
        {"forward,3", {motion(1, 0, 0, 3000)}},
        {"turn_left,90", {motion(0, 0, 45, 2000)}},
        {"右转,30", {motion(0, 0, -45, 666)}},
        {"前", {motion(1, 0, 0, 1000)}},
        {"左转", {motion(0, 0, 45, 1000)}},
        // Every keyword in both forms; actions always come out in Chinese.
        {"backward;后;left;左移;right;右移;turn_right;右转,45",
         {motion(-1, 0, 0, 1000), motion(-1, 0, 0, 1000), motion(0, 1, 0, 1000), motion(0, 1, 0, 1000),
          motion(0, -1, 0, 1000), motion(0, -1, 0, 1000), motion(0, 0, -45, 1000), motion(0, 0, -45, 1000)}},
        {"lie_down;趴下;stand_up;起立;stop;停;shake_head;摇头;wag_tail;摆尾;wave;招呼",
         {action("趴下"), action("趴下"), action("起立"), action("起立"), action("停"), action("停"),
          action("摇头"), action("摇头"), action("摆尾"), action("摆尾"), action("招呼"), action("招呼")}},
        // Sequences, separators and blanks.
        {"forward,2;turn_right,90;wave", {motion(1, 0, 0, 2000), motion(0, 0, -45, 2000), action("招呼")}},
        {";;stop;", {action("停")}},
        {"   ", {}},
        {"", {}},
        {" forward , 2 ", {motion(1, 0, 0, 2000)}},
        {"\tforward,2\r\n", {motion(1, 0, 0, 2000)}},
        {"forward,2,9", {motion(1, 0, 0, 2000)}},
        {",forward", {}},
        // Arguments.
        {"forward,2.9", {motion(1, 0, 0, 2000)}},
        {"forward,0", {motion(1, 0, 0, 0)}},
        {"forward,", {motion(1, 0, 0, 1000)}},
        {"forward,2abc", {motion(1, 0, 0, 2000)}},
        {"turn_left,22.5", {motion(0, 0, 45, 500)}},
        {"turn_left,-0", {motion(0, 0, 45, 0)}},
        {"forward,+2", {motion(1, 0, 0, 2000)}},
        {"lie_down,5", {action("趴下")}},
        {"wave,abc", {action("招呼")}},
        // Navigation.
        {"导航:厨房", {navigation("厨房")}},
        {"navigation: kitchen ", {navigation("kitchen")}},
        {"navigate: ", {navigation("")}},
        {"navigate:a:b", {}},
        {"navigate:", {}},
        {"forward:2", {}},
        {"导航:厨房;forward", {navigation("厨房"), motion(1, 0, 0, 1000)}},
        // Case-sensitive, exact keywords.
        {"Forward", {}},
        {"forwards", {}},
        {"dance;stop", {action("停")}},
        // Refused items are dropped; the rest of the text stands.
        {"forward,-2", {}},
        {"forward,-2;stop", {action("停")}},
        {"forward,abc;stop", {action("停")}},
        {"stop;backward, x;wave", {action("停"), action("招呼")}},
        // The default cap of 30 s, at and past its edge; a turn's duration is truncated first.
        {"forward,30", {motion(1, 0, 0, 30000)}},
        {"forward,31", {}},
        {"forward,3600;turn_left", {motion(0, 0, 45, 1000)}},
        {"turn_left,1350", {motion(0, 0, 45, 30000)}},
        {"turn_right,1350.04", {motion(0, 0, -45, 30000)}},
        {"turn_right,1350.1", {}},
    };
    // Built without an argument, so the cap of 30 s applies that the last rows probe.
    const CommandParser parser;
    for (const auto& test_case : cases) {
        expectCommands(test_case.text, parser.parse(test_case.text), test_case.expected);
    }
}

// Every refusal is an INVALID item with its reason, never an exception; an item that is simply no
// command has no reason, so that ordinary speech is not reported as a refusal.
TEST(CommandParserTest, RefusedItemsCarryTheirReason) {
    // The reasons also fix the order of the checks. "-2147483649", one below the smallest 32-bit
    // integer, is reported as out of range and not as negative. The turn of 200000000 degrees
    // would last about 4444444 s, more milliseconds than 32 bits hold, and must still be refused
    // by the cap instead of wrapping to some other duration.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"forward,abc", "argument 'abc' is not a number"},
        {"turn_left,abc", "argument 'abc' is not a number"},
        {"右移,.", "argument '.' is not a number"},
        {"forward,99999999999", "argument '99999999999' is out of range"},
        {"backward,-2147483649", "argument '-2147483649' is out of range"},
        {"turn_left,1e50", "argument '1e50' is out of range"},
        {"turn_left,nan", "argument 'nan' is not a finite number"},
        {"turn_right,-inf", "argument '-inf' is not a finite number"},
        {"forward,-2", "argument '-2' is negative"},
        {"turn_left,-30", "argument '-30' is negative"},
        {"forward,3600", "longer than the motion cap of 30 s"},
        {"backward,2147483647", "longer than the motion cap of 30 s"},
        {"turn_right,200000000", "longer than the motion cap of 30 s"},
        {"dance", ""},
        {"hello robot", ""},
        {"navigate:a:b", ""},
        {"", ""},
    };
    const CommandParser parser;
    for (const auto& [item, reason] : cases) {
        // Goes through parseSingleCommand because parse leaves INVALID items out of its result,
        // and their reason with them.
        const ParsedCommand command = parser.parseSingleCommand(item);
        EXPECT_EQ(command.type, CommandType::INVALID) << item;
        EXPECT_EQ(command.reason, reason) << item;
    }
}

// Each row builds a parser with its own cap. The cap also appears in the reason text, as "30 s"
// for whole seconds in the test above and as "1500 ms" here.
TEST(CommandParserTest, TheCapIsTheOneGivenClampedToTheDurationField) {
    struct Case {
        std::chrono::milliseconds cap;
        std::string text;
        std::vector<Expected> expected;
        std::string reason;  // of the first item, when it is refused
    };
    // With a cap of 1500 ms, 67.5 degrees last exactly 1500 ms and pass, while 68 degrees last
    // 1511 ms and do not. A negative cap acts as zero, so "forward,0" stays and "forward,1" goes.
    // At the field's limit, 4294967 s are 4294967000 ms and fit, but one second more exceeds
    // 4294967295.
    const std::vector<Case> cases = {
        {1500ms, "forward", {motion(1, 0, 0, 1000)}, ""},
        {1500ms, "forward,2", {}, "longer than the motion cap of 1500 ms"},
        {1500ms, "turn_left,67.5", {motion(0, 0, 45, 1500)}, ""},
        {1500ms, "turn_left,68", {}, "longer than the motion cap of 1500 ms"},
        // The default of one second is a motion like any other.
        {500ms, "forward;turn_right;wave", {action("招呼")}, "longer than the motion cap of 500 ms"},
        {0ms, "forward,0;turn_left,0", {motion(1, 0, 0, 0), motion(0, 0, 45, 0)}, ""},
        {-5s, "forward,0;forward,1", {motion(1, 0, 0, 0)}, ""},
        // A cap beyond the 32-bit millisecond field leaves that field as the bound.
        {std::chrono::hours(24 * 365), "forward,4294967", {motion(1, 0, 0, 4294967000u)}, ""},
        {std::chrono::hours(24 * 365), "forward,4294968", {}, "longer than the motion cap of 4294967295 ms"},
        {std::chrono::hours(24 * 365), "turn_left,193273528", {}, "longer than the motion cap of 4294967295 ms"},
    };
    for (const auto& test_case : cases) {
        const CommandParser parser(test_case.cap);
        expectCommands(test_case.text, parser.parse(test_case.text), test_case.expected);
        if (!test_case.reason.empty()) {
            // The refused item is missing from the result of parse, so the first piece of the text
            // is parsed again alone to see its reason. Calling front needs at least one piece, so
            // a row with a reason must have a text that is not empty.
            const auto first = CommandParser::split(test_case.text, ';').front();
            EXPECT_EQ(parser.parseSingleCommand(first).reason, test_case.reason) << test_case.text;
        }
    }
    EXPECT_EQ(CommandParser(-1s).maxMotionDuration(), 0ms);
    // 365 days are 31536000000 ms, far more than an unsigned 32-bit field holds, so the stored cap
    // is that field's largest value.
    EXPECT_EQ(CommandParser(std::chrono::hours(24 * 365)).maxMotionDuration(), 4294967295ms);
}

// The whole life of the process log is one test: it initialises once.
TEST(CommandParserTest, ParseWarnsOfEachRefusedItemOnly) {
    const parlen::test::TempDir directory("parlen_parser_log");
    const auto path = directory.path() / "parlen.log";
    Logger::getInstance().initialize(false, true, path.string(), LogLevel::DEBUG, 1, 1);

    // Four items cover the outcomes: two refused with a reason, one that is no command and has no
    // reason, and one that runs. The blanks around "turn_left,abc" must not show up in the log
    // line.
    const auto commands = CommandParser().parse("forward,3600; turn_left,abc ;hello robot;stop");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].action, "停");
    // The file is read back straight away, so buffered lines have to be written out first or the
    // searches below could miss them.
    Logger::getInstance().flush();
    const std::string log = parlen::test::readText(path);
    EXPECT_NE(log.find("[Control] Refused command: forward,3600 (longer than the motion cap of 30 s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Control] Refused command: turn_left,abc (argument 'abc' is not a number)"), std::string::npos)
        << log;
    // Ordinary speech must leave no trace in the log. The same search guards against a line that
    // reports the item without the word "Refused".
    EXPECT_EQ(log.find("hello robot"), std::string::npos) << log;
    EXPECT_EQ(log.find("Refused command: stop"), std::string::npos) << log;
}

// A delimiter ends a piece, as a newline ends a line for std::getline. Text after the last
// delimiter counts only if there is some: "a;b;;" gives "a", "b" and one empty piece, and an empty
// text gives no piece at all.
TEST(CommandParserTest, SplitReadsLikeALineReader) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"abc", {"abc"}},
        {";", {""}},
        {"a;;b;", {"a", "", "b"}},
        {";;stop;", {"", "", "stop"}},
        {"a;b;;", {"a", "b", ""}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(CommandParser::split(text, ';'), pieces) << "text: " << text;
    }
}

// Both ends are stripped of space, tab, carriage return and line feed, while the blank inside "x
// y" stays. Vertical tab and form feed are not in that set, so the last text comes back unchanged.
TEST(CommandParserTest, TrimRemovesBlanksTabsAndLineEnds) {
    EXPECT_EQ(CommandParser::trim(" \t\r\nx y\n\r\t "), "x y");
    EXPECT_EQ(CommandParser::trim(" \t\n\r"), "");
    EXPECT_EQ(CommandParser::trim(""), "");
    EXPECT_EQ(CommandParser::trim("\vx\f"), "\vx\f");
}

// Control texts come from the network. Whatever they hold, parse returns commands of the table
// within the cap and throws nothing; under the sanitizers this also catches undefined conversions.
TEST(CommandParserTest, ArbitraryTextsGiveTableCommandsWithinTheCap) {
    // The pieces are chosen to collide: keywords next to separators, signs, exponents, "nan" and
    // "inf", and single bytes that are not valid UTF-8 by themselves. Random joins then give texts
    // such as a keyword with a broken number.
    const std::vector<std::string> tokens = {
        "forward", "turn_left", "右转", "wave", "navigate", "导航", ",", ";", ":", "-", ".", "e", "9",
        "0",       "4294968",   "1e9",  "nan",  "inf",      " ",    "\t", "\xff", "\xe5", "x", "-1",
    };
    // The fixed seed gives the same texts on each run with the same standard library, so a failing
    // text can be produced again.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    const CommandParser parser(7s);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) {
            text += tokens[pick(random)];
        }
        std::vector<ParsedCommand> commands;
        // The assignment sits inside the macro, so the commands of this same call are checked
        // below. An exception ends the test and prints the text that caused it.
        ASSERT_NO_THROW(commands = parser.parse(text)) << text;
        for (const auto& command : commands) {
            ASSERT_NE(command.type, CommandType::INVALID) << text;
            if (command.type == CommandType::MOTION) {
                const auto& m = command.motion;
                // A motion is either one unit along a single axis without turning, or a pure turn
                // at 45. The sum of the absolute values rules out a diagonal move, which would
                // give 2.
                const bool straight = m.yaw == 0.0f && std::abs(m.x) + std::abs(m.y) == 1.0f;
                const bool turn = m.x == 0.0f && m.y == 0.0f && std::abs(m.yaw) == 45.0f;
                EXPECT_TRUE(straight || turn) << text;
                EXPECT_LE(m.duration_ms, 7000u) << text;
            }
        }
    }
}
