#pragma once

// The configuration: a flat table of dotted keys read from an indentation-based YAML subset,
// with ${VAR} environment references substituted at load time. Any thread may call any operation.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace parlen::common {

class Config {
public:
    Config() = default;

    bool loadFromFile(const std::string& path);
    bool reload();

    int getInt(const std::string& key, int default_value) const;
    double getDouble(const std::string& key, double default_value) const;
    std::string getString(const std::string& key, const std::string& default_value) const;
    bool getBool(const std::string& key, bool default_value) const;
    std::vector<std::string> getStringList(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    std::vector<std::string> getAllKeys() const;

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

private:
    static std::string replaceEnvVars(const std::string& value);

    mutable std::mutex mutex_;
    std::string file_path_;
    std::map<std::string, std::string> values_;
};

}  // namespace parlen::common
