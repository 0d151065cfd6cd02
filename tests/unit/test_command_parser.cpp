#include "robot/command_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using parlen::robot::CommandParser;
using parlen::robot::CommandType;
using parlen::robot::ParsedCommand;

namespace {

struct Expected {
    CommandType type;
    float x = 0.0f;
    float y = 0.0f;
    float yaw = 0.0f;
    uint32_t duration_ms = 0;
    std::string action;
    std::string destination;
};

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

void expectCommands(const std::string& text, const std::vector<ParsedCommand>& actual,
                    const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << "text: " << text;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("text: " + text + ", command " + std::to_string(i));
        EXPECT_EQ(actual[i].type, expected[i].type);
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
        // Arguments that would wrap into a duration of weeks are refused; the rest of the text stands.
        {"forward,-2", {}},
        {"turn_left,-30", {}},
        {"forward,-2;stop", {action("停")}},
        {"forward,4294967", {motion(1, 0, 0, 4294967000u)}},
        {"forward,4294968", {}},
        {"backward,2147483647", {}},
        {"turn_right,200000000", {}},
        {"turn_left,nan", {}},
        {"turn_left,inf", {}},
        {"turn_left,-0", {motion(0, 0, 45, 0)}},
    };
    for (const auto& test_case : cases) {
        expectCommands(test_case.text, CommandParser::parse(test_case.text), test_case.expected);
    }
}

TEST(CommandParserTest, UnreadableNumberFailsTheWholeText) {
    // No command of the text may run: parse throws instead of returning the valid part.
    EXPECT_THROW(CommandParser::parse("turn_left,abc"), std::invalid_argument);
    EXPECT_THROW(CommandParser::parse("forward,abc;stop"), std::invalid_argument);
    EXPECT_THROW(CommandParser::parse("stop;backward, x"), std::invalid_argument);
    EXPECT_THROW(CommandParser::parse("forward,99999999999"), std::out_of_range);
    EXPECT_THROW(CommandParser::parse("turn_left,1e50"), std::out_of_range);
}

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

TEST(CommandParserTest, TrimRemovesBlanksTabsAndLineEnds) {
    EXPECT_EQ(CommandParser::trim(" \t\r\nx y\n\r\t "), "x y");
    EXPECT_EQ(CommandParser::trim(" \t\n\r"), "");
    EXPECT_EQ(CommandParser::trim(""), "");
    EXPECT_EQ(CommandParser::trim("\vx\f"), "\vx\f");
}

// Control texts come from the network. Whatever they hold, parse returns commands of the table or
// refuses the whole text with one of its two errors; under the sanitizers this also catches
// undefined conversions.
TEST(CommandParserTest, ArbitraryTextsGiveTableCommandsOrARefusal) {
    const std::vector<std::string> tokens = {
        "forward", "turn_left", "右转", "wave", "navigate", "导航", ",", ";", ":", "-", ".", "e", "9",
        "0",       "4294968",   "1e9",  "nan",  "inf",      " ",    "\t", "\xff", "\xe5", "x", "-1",
    };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) {
            text += tokens[pick(random)];
        }
        try {
            for (const auto& command : CommandParser::parse(text)) {
                ASSERT_NE(command.type, CommandType::INVALID) << text;
                if (command.type == CommandType::MOTION) {
                    const auto& m = command.motion;
                    const bool straight = m.yaw == 0.0f && std::abs(m.x) + std::abs(m.y) == 1.0f;
                    const bool turn = m.x == 0.0f && m.y == 0.0f && std::abs(m.yaw) == 45.0f;
                    EXPECT_TRUE(straight || turn) << text;
                }
            }
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }
}
