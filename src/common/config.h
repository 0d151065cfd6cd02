#pragma once

// The configuration: a flat table of dotted keys read from an indentation-based YAML subset,
// with ${VAR} environment references substituted at load time. Any thread may call any operation.
//
// Every numeric key the service reads has one entry in numericKeys(): its default and the values
// it accepts. A value of such a key that is not a whole number, or not accepted, never reaches a
// caller: getInt and the named getters give the entry's default instead, and validate() names
// every such value once so that the start-up can report it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace parlen::common {

class Config {
public:
    // A numeric key, its built-in default and the values it accepts: minimum to maximum, both
    // included, and when `only` is not empty, just the values listed there.
    struct NumericKey {
        const char* key;
        int default_value;
        int minimum;
        int maximum;
        std::vector<int> only;
    };

    Config() = default;

    // Every numeric key of the service, in the order of config/default_config.yaml.
    static const std::vector<NumericKey>& numericKeys();

    bool loadFromFile(const std::string& path);
    bool reload();

    // For a key of numericKeys(), `default_value` is not used: an absent value, text that is not
    // a whole number (surrounding blanks aside) and a value it does not accept all give the
    // key's own default. Any other key converts its leading digits and falls back to
    // `default_value` when there are none or they overflow.
    int getInt(const std::string& key, int default_value) const;
    double getDouble(const std::string& key, double default_value) const;
    std::string getString(const std::string& key, const std::string& default_value) const;
    bool getBool(const std::string& key, bool default_value) const;
    std::vector<std::string> getStringList(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    std::vector<std::string> getAllKeys() const;

    // One line for every numeric key whose value is present but not accepted, naming the key,
    // the value given and the default used instead; empty when all are fine. Called once after
    // loading, when the log is up.
    std::vector<std::string> validate() const;

    int getSampleRate() const;
    int getChannels() const;
    int getOpusComplexity() const;
    int getOpusBitrate() const;
    std::string getWsUrl() const;
    std::string getAuthToken() const;
    std::string getDeviceId() const;
    std::string getClientId() const;
    int getHeartbeatInterval() const;
    int getReconnectMaxRetries() const;
    int getHandshakeTimeoutSec() const;
    int getSilenceTimeoutSec() const;
    int getMaxCacheSize() const;
    int getTTSPlaybackCompleteTimeout() const;
    std::vector<std::string> getWakeupResponseFiles() const;
    std::string getCommandExecutionPrompt() const;
    std::string getSilenceTimeoutPrompt() const;
    std::string getByePrompt() const;
    std::string getRobotIp() const;
    std::string getRobotMotionHost() const;
    std::string getRobotPerceptionHost() const;
    int getMicAngleOffset() const;
    int getEmojiListening() const;
    int getEmojiNormal() const;
    int getEmojiSpeaking() const;
    int getMaxMotionDurationSec() const;
    int getMaxQueuedCommands() const;
    int getMaxQueuedDurationSec() const;
    int getAnswerAudioTimeoutMs() const;
    int getMaxAnswerQueueSec() const;
    bool getEarlyEndOnMarker() const;
    int getPrerollMs() const;

private:
    // getInt for a key of numericKeys(), with the default kept there.
    int numeric(const char* key) const;
    static std::string replaceEnvVars(const std::string& value);

    mutable std::mutex mutex_;
    std::string file_path_;
    std::map<std::string, std::string> values_;
};

}  // namespace parlen::common
