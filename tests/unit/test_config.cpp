#include "common/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using parlen::common::Config;

namespace {

class ConfigFile : public ::testing::Test {
protected:
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("parlen_config_" + std::to_string(::getpid()) + "_" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml");
    Config config;

    void TearDown() override { std::filesystem::remove(path); }

    void load(const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_TRUE(config.loadFromFile(path.string()));
    }
};

}  // namespace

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
    for (const auto& [key, value] : expected) {
        EXPECT_TRUE(config.has(key)) << key;
        EXPECT_EQ(config.getString(key, "<absent>"), value) << key;
    }
    EXPECT_FALSE(config.has("network.websocket.section_only"));
    EXPECT_EQ(config.getAllKeys().size(), expected.size());
}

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

TEST_F(ConfigFile, StringListStopsAtTheFirstGap) {
    load("list.0: a\nlist.1: b\nlist.3: d\n");
    EXPECT_EQ(config.getStringList("list"), (std::vector<std::string>{"a", "b"}));
}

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
    for (const char* key : {"b1", "b2", "b3"}) EXPECT_TRUE(config.getBool(key, false)) << key;
    for (const char* key : {"b4", "b5", "b6", "b7", "b8"}) EXPECT_FALSE(config.getBool(key, true)) << key;
    EXPECT_TRUE(config.getBool("absent", true));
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
    EXPECT_EQ(config.getRobotMotionHost(), "10.1.2.3");
    EXPECT_EQ(config.getRobotPerceptionHost(), "perception");

    config.set("robot.perception_host", "");
    EXPECT_EQ(config.getRobotPerceptionHost(), "10.1.2.3");
    config.set("robot.ip", "");
    EXPECT_EQ(config.getRobotPerceptionHost(), "");
}

TEST_F(ConfigFile, ReloadRebuildsFromTheFileAndDropsSetEntries) {
    Config fresh;
    EXPECT_FALSE(fresh.reload());
    EXPECT_FALSE(fresh.loadFromFile("/nonexistent/parlen.yaml"));
    EXPECT_TRUE(fresh.getAllKeys().empty());

    load("a: 1\n");
    config.set("b", "2");
    EXPECT_TRUE(config.has("b"));
    EXPECT_TRUE(config.reload());
    EXPECT_FALSE(config.has("b"));
    EXPECT_EQ(config.getInt("a", 0), 1);
}

TEST_F(ConfigFile, ShippedDefaultConfigurationNamesEveryKey) {
    const char* source = std::getenv("PARLEN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(config.loadFromFile(std::string(source) + "/config/default_config.yaml"));
    for (const char* key :
         {"audio.sample_rate", "audio.channels", "audio.opus.complexity", "audio.opus.bitrate", "network.websocket.url",
          "network.websocket.token", "network.device_id", "network.client_id", "network.websocket.heartbeat_interval",
          "network.websocket.reconnect.max_retries", "dialog.silence_timeout_sec", "dialog.max_cache_size",
          "dialog.tts_playback_complete_timeout_ms", "dialog.command_execution_prompt", "dialog.silence_timeout_prompt",
          "dialog.bye_prompt", "robot.ip", "robot.motion_host", "robot.perception_host", "wakeword.ombrix.angle_offset",
          "robot.emoji.listening", "robot.emoji.normal", "robot.emoji.speaking", "logging.console",
          "logging.file.enabled", "logging.file.path", "logging.level", "logging.file.max_size",
          "logging.file.max_files", "monitoring.enabled", "monitoring.report_interval", "dialog.mode"}) {
        EXPECT_TRUE(config.has(key)) << key;
    }
    EXPECT_EQ(config.getSampleRate(), 16000);
    EXPECT_EQ(config.getString("logging.file.path", ""), "../logs/parlen.log");
}
