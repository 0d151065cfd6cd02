/*
 * Checks how Config turns indented text into flat dotted keys, then reads them back as strings,
 * lists, booleans and numbers. The ConfigFile tests mostly write their text to a temporary file
 * and load it, so parsing and environment substitution are exercised before any getter is called.
 * The ConfigNumbers tests put values in through set and look only at number handling. Numeric keys
 * that Config declares get the strictest treatment: a refused value reads as the declared default,
 * and validate returns one line describing it. The last test holds the shipped YAML file to those
 * same declared defaults and ranges.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

using parlen::common::Config;

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with an empty Config and
// a path of its own, and entries made with set can't leak into the next one.
class ConfigFile : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart, and the test name
    // separates tests within one process. GoogleTest has already set the current test when it
    // constructs the fixture, so current_test_info() is not null here.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("parlen_config_" + std::to_string(::getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml");
    Config config;

    // Removing a path that doesn't exist returns false and does not throw, so a test that never
    // calls load still tears down normally.
    void TearDown() override { std::filesystem::remove(path); }

    // The ASSERT ends this helper but not the test that called it: after a failed load the test
    // body carries on with whatever config holds.
    void load(const std::string& text) {
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and closed before loadFromFile opens the file. Binary mode keeps "\r\n" and "\n"
        // exactly as the test wrote them on any platform.
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_TRUE(config.loadFromFile(path.string()));
    }
};

}  // namespace

// A long reference once overflowed the stack (the substitution recursed once per character).
TEST_F(ConfigFile, AVeryLongVariableReferenceIsSubstitutedLikeAShortOne) {
    const std::string name(100000, 'X');
    ::unsetenv(name.c_str());
    // Both forms use the same unset variable. The closed reference becomes nothing, leaving "[]",
    // while the one without a closing brace must come back unchanged, all 100000 characters of it.
    load("a: [${" + name + "}]\nb: ${" + name + "\n");
    EXPECT_EQ(config.getString("a", "<absent>"), "[]");
    EXPECT_EQ(config.getString("b", "<absent>"), "${" + name) << "an unclosed reference stays as written";
}

// Pins the accepted grammar, including its less obvious results. A # ends a value even between
// quotes, so "abc#def" keeps one unmatched quote. List items lose leading blanks but keep their
// quotes and trailing blanks, unlike plain values. A leading tab is not counted as indentation, so
// flat lands at the top level. An unset variable expands to nothing, and $HOME without braces
// stays literal.
TEST_F(ConfigFile, GrammarCases) {
    ::setenv("PARLEN_TEST_HOST", "robot.local", 1);
    ::unsetenv("PARLEN_TEST_UNSET");
    load(
        "# a comment line\n"
        "   \t  \n"
        "network:\n"
        "  websocket:\n"
        "    url: wss://host:8443/v1/chat   # trailing comment\n"
        "    token: \"abc#def\"\n"
        "    empty: \"\"\n"
        "    section_only:   # comment after the colon\n"
        "  device_id: 'dev-1'\n"
        "dialog:\n"
        "  wakeup_responses:\n"
        "    - first.wav\n"
        "    - \"second.wav\"   \n"
        "    -  third.wav  \n"
        "  host: ${PARLEN_TEST_HOST}:${PARLEN_TEST_HOST}/${PARLEN_TEST_UNSET}x$HOME\n"
        "\tflat: tab indented\n"
        "repeat: 1\n"
        "repeat: 2\n"
        "line without colon\n");

    const std::map<std::string, std::string> expected = {
        {"network.websocket.url", "wss://host:8443/v1/chat"},
        {"network.websocket.token", "\"abc"},
        {"network.websocket.empty", ""},
        {"network.device_id", "dev-1"},
        {"dialog.wakeup_responses.0", "first.wav"},
        {"dialog.wakeup_responses.1", "\"second.wav\"   "},
        {"dialog.wakeup_responses.2", "third.wav  "},
        {"dialog.host", "robot.local:robot.local/x$HOME"},
        {"flat", "tab indented"},
        {"repeat", "2"},
    };
    // has is checked separately because a present but blank value and a missing key must be told
    // apart; the "<absent>" default makes a missing key visible in the comparison too.
    for (const auto& [key, value] : expected) {
        EXPECT_TRUE(config.has(key)) << key;
        EXPECT_EQ(config.getString(key, "<absent>"), value) << key;
    }
    EXPECT_FALSE(config.has("network.websocket.section_only"));
    // Since each expected key was found above, equal counts prove that nothing extra was stored:
    // not the section headers, not the comment line, not the line without a colon, and no second
    // entry for repeat.
    EXPECT_EQ(config.getAllKeys().size(), expected.size());
}

// The dashes sit at the same indent as items, so they close that section and attach to the root,
// which getStringList addresses with a blank prefix. The key other between them does not restart
// the numbering, so c follows b as the third element.
TEST_F(ConfigFile, ListsAtTheKeyIndentBelongToTheEnclosingSectionAndContinueNumbering) {
    load(
        "items:\n"
        "- a\n"
        "- b\n"
        "other: 1\n"
        "- c\n");
    EXPECT_EQ(config.getStringList(""), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(config.getStringList("items").empty());
}

// Items are read by counting up from 0. Index 2 is missing, so the count ends there and the d
// stored at index 3 is not returned.
TEST_F(ConfigFile, StringListStopsAtTheFirstGap) {
    load("list.0: a\nlist.1: b\nlist.3: d\n");
    EXPECT_EQ(config.getStringList("list"), (std::vector<std::string>{"a", "b"}));
}

// With "\r\n" line ends the value of flag is "true\r", which is not an accepted true word, so it
// reads false even though the default is true. The number still reads as 42 because its leading
// digits are enough. After section: the "\r" counts as a value, so no section opens and inner
// becomes a top-level key.
TEST_F(ConfigFile, CarriageReturnsStayPartOfTheValue) {
    load("flag: true\r\nnumber: 42\r\nsection:\r\n  inner: x\r\n");
    EXPECT_FALSE(config.getBool("flag", true));
    EXPECT_EQ(config.getInt("number", 0), 42);
    EXPECT_EQ(config.getString("section", ""), "\r");
    EXPECT_TRUE(config.has("inner"));
}

TEST_F(ConfigFile, TypedConversions) {
    load(
        "b1: TRUE\nb2: Yes\nb3: 1\nb4: false\nb5: on\nb6: no\nb7: 0\nb8: \"\"\n"
        "i1: 10abc\ni2: abc\ni3: 99999999999\ni4:   -7\n"
        "d1: 2.5x\nd2: x\n");
    // The default passed is the opposite of the expected answer, here and in the next loop, so
    // falling back to it would fail. True words match whatever their case; a present value that
    // isn't one, such as "on", reads false and does not take the default.
    for (const char* key : {"b1", "b2", "b3"}) EXPECT_TRUE(config.getBool(key, false)) << key;
    for (const char* key : {"b4", "b5", "b6", "b7", "b8"}) EXPECT_FALSE(config.getBool(key, true)) << key;
    EXPECT_TRUE(config.getBool("absent", true));
    // These keys have no declared range, so leading digits are enough: "10abc" gives 10. The
    // caller's default returns when there are no digits, as in "abc", or when the number does not
    // fit an int, as with 99999999999.
    EXPECT_EQ(config.getInt("i1", -1), 10);
    EXPECT_EQ(config.getInt("i2", -1), -1);
    EXPECT_EQ(config.getInt("i3", -1), -1);
    EXPECT_EQ(config.getInt("i4", -1), -7);
    EXPECT_DOUBLE_EQ(config.getDouble("d1", 0.0), 2.5);
    EXPECT_DOUBLE_EQ(config.getDouble("d2", 9.0), 9.0);
}

TEST_F(ConfigFile, NamedGettersDefaultsAndHostFallback) {
    load("robot:\n  ip: 10.1.2.3\n  perception_host: perception\n");
    EXPECT_EQ(config.getSampleRate(), 16000);
    EXPECT_EQ(config.getChannels(), 1);
    EXPECT_EQ(config.getOpusComplexity(), 10);
    EXPECT_EQ(config.getOpusBitrate(), 24000);
    EXPECT_EQ(config.getWsUrl(), "");
    EXPECT_EQ(config.getDeviceId(), "default_device");
    EXPECT_EQ(config.getClientId(), "default_client");
    EXPECT_EQ(config.getHeartbeatInterval(), 15);
    EXPECT_EQ(config.getReconnectMaxRetries(), 0);
    EXPECT_EQ(config.getSilenceTimeoutSec(), 5);
    EXPECT_EQ(config.getMaxCacheSize(), 100);
    EXPECT_EQ(config.getTTSPlaybackCompleteTimeout(), 500);
    EXPECT_EQ(config.getMicAngleOffset(), 140);
    EXPECT_EQ(config.getEmojiListening(), 7);
    EXPECT_EQ(config.getEmojiNormal(), 4);
    EXPECT_EQ(config.getEmojiSpeaking(), 5);
    // robot.motion_host is not set in this file, so the motion host comes from robot.ip. The
    // perception host has a value of its own and keeps it until it is blanked below, when it falls
    // back to robot.ip as well.
    EXPECT_EQ(config.getRobotMotionHost(), "10.1.2.3");
    EXPECT_EQ(config.getRobotPerceptionHost(), "perception");

    config.set("robot.perception_host", "");
    EXPECT_EQ(config.getRobotPerceptionHost(), "10.1.2.3");
    config.set("robot.ip", "");
    EXPECT_EQ(config.getRobotPerceptionHost(), "");
}

TEST_F(ConfigFile, ReloadRebuildsFromTheFileAndDropsSetEntries) {
    Config fresh;
    // reload needs an earlier load to know which file to read, so it fails on a new Config. A load
    // of a missing file reports false and leaves no keys behind.
    EXPECT_FALSE(fresh.reload());
    EXPECT_FALSE(fresh.loadFromFile("/nonexistent/parlen.yaml"));
    EXPECT_TRUE(fresh.getAllKeys().empty());

    load("a: 1\n");
    // b exists only in memory. reload rebuilds the entries from the file, so b disappears while a
    // is read again.
    config.set("b", "2");
    EXPECT_TRUE(config.has("b"));
    EXPECT_TRUE(config.reload());
    EXPECT_FALSE(config.has("b"));
    EXPECT_EQ(config.getInt("a", 0), 1);
}

// The contract of every numeric key, stated here on its own so that a changed range or default
// in the code shows up as a failure.
struct NumericRow {
    const char* key;
    int default_value;
    int minimum;
    int maximum;
    // Null when the key has no named getter; readBack then checks getInt alone.
    int (Config::*getter)() const;
    std::vector<int> also_refused;  // inside the range but not accepted, or values seen in the field
};

const std::vector<NumericRow>& numericRows() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers. Minimum and maximum are both accepted values. 44100 is listed as refused
    // for audio.sample_rate because it lies inside 8000..48000 yet is not one of the accepted
    // rates.
    static const std::vector<NumericRow> rows = {
        {"audio.sample_rate", 16000, 8000, 48000, &Config::getSampleRate, {44100, 11025, 0}},
        {"audio.channels", 1, 1, 2, &Config::getChannels, {256, 0}},
        {"audio.opus.complexity", 10, 0, 10, &Config::getOpusComplexity, {}},
        {"audio.opus.bitrate", 24000, 500, 512000, &Config::getOpusBitrate, {}},
        {"audio.preroll_ms", 0, 0, 2000, &Config::getPrerollMs, {}},
        {"network.websocket.heartbeat_interval", 15, 1, 3600, &Config::getHeartbeatInterval, {}},
        {"network.websocket.handshake_timeout_sec", 10, 1, 300, &Config::getHandshakeTimeoutSec, {0}},
        {"network.websocket.reconnect.max_retries", 0, 0, 1000000, &Config::getReconnectMaxRetries, {}},
        {"dialog.silence_timeout_sec", 5, 1, 3600, &Config::getSilenceTimeoutSec, {-1}},
        {"dialog.max_cache_size", 100, 1, 10000, &Config::getMaxCacheSize, {}},
        {"dialog.tts_playback_complete_timeout_ms", 500, 100, 60000, &Config::getTTSPlaybackCompleteTimeout, {-1, 0}},
        {"dialog.answer_audio_timeout_ms", 8000, 1000, 120000, &Config::getAnswerAudioTimeoutMs, {}},
        {"dialog.max_answer_queue_sec", 120, 10, 3600, &Config::getMaxAnswerQueueSec, {}},
        {"robot.max_motion_duration_sec", 30, 1, 3600, &Config::getMaxMotionDurationSec, {}},
        {"robot.max_queued_commands", 20, 1, 1000, &Config::getMaxQueuedCommands, {0}},
        {"robot.max_queued_duration_sec", 120, 1, 86400, &Config::getMaxQueuedDurationSec, {0}},
        {"robot.emoji.listening", 7, 0, 255, &Config::getEmojiListening, {}},
        {"robot.emoji.normal", 4, 0, 255, &Config::getEmojiNormal, {}},
        {"robot.emoji.speaking", 5, 0, 255, &Config::getEmojiSpeaking, {}},
        {"wakeword.ombrix.angle_offset", 140, 0, 359, &Config::getMicAngleOffset, {360, -20}},
        {"logging.file.max_size", 10, 1, 1024, nullptr, {0}},
        {"logging.file.max_files", 5, 0, 1000, nullptr, {}},
        {"monitoring.report_interval", 60, 1, 86400, nullptr, {0}},
        {"metrics.interval_sec", 15, 1, 3600, nullptr, {0, 3601}},
    };
    return rows;
}

// What the service reads for the key: the named getter when there is one, else getInt with a
// caller default that must not matter.
int readBack(const Config& config, const NumericRow& row) {
    // -12345 lies below the minimum of each row, so if getInt returned the caller's default for a
    // declared key, the comparison with the expected value would fail.
    const int through_get_int = config.getInt(row.key, -12345);
    // The check uses EXPECT because a GoogleTest ASSERT can't be used in a function that returns a
    // value.
    if (row.getter != nullptr) {
        EXPECT_EQ((config.*row.getter)(), through_get_int) << row.key;
    }
    return through_get_int;
}

TEST(ConfigNumbers, EveryNumericKeyHasTheDeclaredDefaultAndRange) {
    std::set<std::string> declared;
    for (const Config::NumericKey& spec : Config::numericKeys()) {
        declared.insert(spec.key);
    }
    std::set<std::string> expected;
    for (const NumericRow& row : numericRows()) {
        expected.insert(row.key);
    }
    // Comparing whole sets catches a mismatch both ways: a key declared in Config without a row
    // here, and a row whose key Config no longer declares.
    EXPECT_EQ(declared, expected);

    for (const NumericRow& row : numericRows()) {
        SCOPED_TRACE(row.key);
        // A new Config per row means this key is the only one set. Absent keys are not reported,
        // so validate can be expected to return no lines or exactly one.
        Config config;
        EXPECT_EQ(readBack(config, row), row.default_value) << "absent";

        // Accepted: both edges and the default; nothing to report.
        for (const int value : {row.minimum, row.maximum, row.default_value}) {
            config.set(row.key, std::to_string(value));
            EXPECT_EQ(readBack(config, row), value);
            EXPECT_TRUE(config.validate().empty()) << value;
        }

        // Refused: just past either edge, the values the field has seen, and text.
        std::vector<std::string> refused = {std::to_string(static_cast<long long>(row.minimum) - 1),
                                            std::to_string(static_cast<long long>(row.maximum) + 1), "99999999999",
                                            "-99999999999", "ten", ""};
        for (const int value : row.also_refused) {
            refused.push_back(std::to_string(value));
        }
        // For audio.channels, with range 1..2, the list holds 0 and 3 from the edges, the two huge
        // numbers, the two texts, and then 256 and 0 from the row. A repeated value does no harm,
        // since each set replaces the previous one.
        for (const std::string& value : refused) {
            config.set(row.key, value);
            EXPECT_EQ(readBack(config, row), row.default_value) << '"' << value << '"';
            const std::vector<std::string> lines = config.validate();
            // This must be an ASSERT: lines[0] is read below, and indexing an empty vector is
            // undefined.
            ASSERT_EQ(lines.size(), 1u) << '"' << value << '"';
            // 99999999999 doesn't fit an int but still counts as a number, so it must be reported
            // as out of range and not as text.
            const bool is_number = value != "ten" && !value.empty();
            // audio.sample_rate accepts a fixed list, so its message names the list even for
            // values beyond the edges, such as 7999. For other keys the range is quoted: "3" for
            // audio.channels gives "out of range 1..2".
            const std::string refusal =
                !is_number ? "not a number"
                : std::string(row.key) == "audio.sample_rate"
                    ? "not one of 8000, 12000, 16000, 24000, 48000"
                    : "out of range " + std::to_string(row.minimum) + ".." + std::to_string(row.maximum);
            EXPECT_EQ(lines[0], "[Config] " + std::string(row.key) + ": \"" + value + "\" is " + refusal +
                                    "; using the default " + std::to_string(row.default_value));
        }
    }
}

TEST(ConfigNumbers, ANumberMustBeTheWholeValue) {
    Config config;
    struct Case {
        const char* text;
        // Holds no value when the text must be refused.
        std::optional<int> read;
    };
    // Blanks around the number, a trailing "\r", one leading plus and leading zeros are accepted.
    // Anything else left over refuses the whole text, so "7ms" does not read as 7.
    const std::vector<Case> cases = {
        {"7", 7},      {" 7 ", 7},     {"+7", 7},        {"7\r", 7},        {"007", 7},
        {"1.5", {}},   {"7ms", {}},    {"10abc", {}},    {"7 8", {}},       {"+-7", {}},
        {"+", {}},     {"-", {}},      {"0x10", {}},     {"\"7\"", {}},     {"\t", {}},
    };
    for (const Case& c : cases) {
        config.set("dialog.silence_timeout_sec", c.text);
        // Refused texts must read as 5, the default of this key. The accepted ones read as 7, so
        // the two outcomes can't be confused.
        EXPECT_EQ(config.getSilenceTimeoutSec(), c.read.value_or(5)) << '"' << c.text << '"';
        EXPECT_EQ(config.validate().size(), c.read ? 0u : 1u) << '"' << c.text << '"';
    }
    // Keys without a declared range keep reading their leading digits.
    config.set("some.other.number", "10abc");
    EXPECT_EQ(config.getInt("some.other.number", 0), 10);
}

TEST_F(ConfigFile, FaultyNumbersInAFileAreEachReportedOnceAndReadAsTheirDefaults) {
    load(
        "audio:\n"
        "  channels: 256\n"
        "  sample_rate: 16000\n"
        "dialog:\n"
        "  silence_timeout_sec: -1\n"
        "  tts_playback_complete_timeout_ms: -1\n"
        "logging:\n"
        "  file:\n"
        "    max_size: 0\n"
        "monitoring:\n"
        "  report_interval: 0\r\n"
        "  enabled: yes\n");
    // The comparison covers order as well as text. The valid sample_rate and the non-numeric
    // enabled produce no line, and the "\r" after report_interval's 0 does not appear in the
    // quoted value.
    EXPECT_EQ(config.validate(),
              (std::vector<std::string>{
                  "[Config] audio.channels: \"256\" is out of range 1..2; using the default 1",
                  "[Config] dialog.silence_timeout_sec: \"-1\" is out of range 1..3600; using the default 5",
                  "[Config] dialog.tts_playback_complete_timeout_ms: \"-1\" is out of range 100..60000; using the "
                  "default 500",
                  "[Config] logging.file.max_size: \"0\" is out of range 1..1024; using the default 10",
                  "[Config] monitoring.report_interval: \"0\" is out of range 1..86400; using the default 60",
              }));
    EXPECT_EQ(config.getChannels(), 1);
    EXPECT_EQ(config.getSampleRate(), 16000);
    EXPECT_EQ(config.getSilenceTimeoutSec(), 5);
    EXPECT_EQ(config.getTTSPlaybackCompleteTimeout(), 500);
    // The caller passes 0 but gets 10: for a declared key the declared default wins over the
    // caller's argument.
    EXPECT_EQ(config.getInt("logging.file.max_size", 0), 10);
    EXPECT_EQ(config.getInt("monitoring.report_interval", 0), 60);
    // Reading does not report again: validate is the one place that does.
    EXPECT_EQ(config.validate().size(), 5u);
}

TEST_F(ConfigFile, ShippedDefaultConfigurationNamesEveryKeyWithItsDefaultAndRange) {
    const char* source = std::getenv("PARLEN_SOURCE_DIR");
    // The test fails, and is not skipped, when PARLEN_SOURCE_DIR is not set in the environment.
    ASSERT_NE(source, nullptr);
    const std::string shipped = std::string(source) + "/config/default_config.yaml";
    // Loads the shipped file directly and not through load, so path stays unwritten and TearDown
    // does not touch the shipped file.
    ASSERT_TRUE(config.loadFromFile(shipped));
    for (const char* key :
         {"audio.sample_rate", "audio.channels", "audio.opus.complexity", "audio.opus.bitrate", "network.websocket.url",
          "network.websocket.token", "network.device_id", "network.client_id", "network.websocket.heartbeat_interval",
          "network.websocket.reconnect.max_retries", "dialog.silence_timeout_sec", "dialog.max_cache_size",
          "dialog.tts_playback_complete_timeout_ms", "dialog.command_execution_prompt", "dialog.silence_timeout_prompt",
          "dialog.bye_prompt", "robot.ip", "robot.motion_host", "robot.perception_host", "wakeword.ombrix.angle_offset",
          "robot.emoji.listening", "robot.emoji.normal", "robot.emoji.speaking", "logging.console",
          "logging.file.enabled", "logging.file.path", "logging.level", "logging.file.max_size",
          "logging.file.max_files", "monitoring.enabled", "monitoring.report_interval", "dialog.mode",
          "dialog.early_end_on_marker", "metrics.file", "metrics.interval_sec"}) {
        EXPECT_TRUE(config.has(key)) << key;
    }
    EXPECT_TRUE(config.getEarlyEndOnMarker());
    EXPECT_EQ(config.getString("logging.file.path", ""), "../logs/parlen.log");
    EXPECT_TRUE(config.validate().empty());

    // Each numeric key is written with its default, and its comment states its range.
    std::ifstream file(shipped);
    // The file is read a second time as raw text because the ranges stand in comments, which
    // loading drops.
    std::stringstream text;
    text << file.rdbuf();
    for (const Config::NumericKey& spec : Config::numericKeys()) {
        SCOPED_TRACE(spec.key);
        // Compared as a string on purpose: getInt would return the declared default for a missing
        // or refused value and hide the mistake.
        EXPECT_EQ(config.getString(spec.key, ""), std::to_string(spec.default_value));
        const std::string key = spec.key;
        const std::string leaf = key.substr(key.rfind('.') + 1);
        std::string range = "range " + std::to_string(spec.minimum) + ".." + std::to_string(spec.maximum);
        // A key with a fixed list of values must state that list in its comment, joined by ", ",
        // in place of a range.
        if (!spec.only.empty()) {
            range = "one of ";
            for (size_t i = 0; i < spec.only.size(); ++i) {
                range += (i > 0 ? ", " : "") + std::to_string(spec.only[i]);
            }
        }
        // Rebuilds how the line must begin, at two spaces per dot: audio.opus.bitrate has two
        // dots, giving a newline, four spaces and "bitrate:". The first line in the file with that
        // indent and leaf name is the one checked.
        const std::string line_start = "\n" + std::string(2 * std::count(key.begin(), key.end(), '.'), ' ') + leaf + ":";
        const auto at = text.str().find(line_start);
        ASSERT_NE(at, std::string::npos);
        // at is the newline before the line, so the text starts at at + 1. With at = 10 and the
        // next newline at 40, 29 characters are taken, from 11 to 39. If no newline follows, the
        // huge count is cut off at the end of the text.
        const std::string line = text.str().substr(at + 1, text.str().find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(range), std::string::npos) << line;
    }
}
