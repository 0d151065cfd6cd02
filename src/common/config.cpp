#include "common/config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace parlen::common {

namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string trimLeft(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    return begin == std::string::npos ? "" : text.substr(begin);
}

std::string removeQuotes(const std::string& value) {
    if (value.size() > 1 && ((value.front() == '"' && value.back() == '"') ||
                             (value.front() == '\'' && value.back() == '\''))) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string joinSections(const std::vector<std::string>& sections) {
    std::string joined;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) {
            joined += '.';
        }
        joined += sections[i];
    }
    return joined;
}

}  // namespace

bool Config::loadFromFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_path_ = path;
    values_.clear();
    std::ifstream file(path);
    if (!file.is_open()) {
        return false;
    }

    std::vector<std::string> sections;
    std::vector<int> indents{-2};
    std::map<std::string, int> item_counters;

    std::string line;
    while (std::getline(file, line)) {
        const auto comment = line.find('#');
        if (comment != std::string::npos) {
            line.erase(comment);
        }
        if (trimLeft(line).empty()) {
            continue;
        }
        int indent = 0;
        while (static_cast<size_t>(indent) < line.size() && line[indent] == ' ') {
            ++indent;
        }
        const std::string content = line.substr(indent);
        const bool is_item = content.size() >= 2 && content[0] == '-' && content[1] == ' ';

        while (indents.back() >= indent) {
            indents.pop_back();
            if (!sections.empty()) {
                sections.pop_back();
            }
        }

        if (is_item) {
            const std::string list_path = joinSections(sections);
            const int position = item_counters[list_path]++;
            const std::string item = trimLeft(content.substr(2));
            values_[list_path + "." + std::to_string(position)] = replaceEnvVars(removeQuotes(item));
            continue;
        }

        const auto colon = content.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = trim(content.substr(0, colon));
        const std::string value = trim(content.substr(colon + 1));
        if (value.empty()) {
            sections.push_back(key);
            indents.push_back(indent);
            continue;
        }
        const std::string prefix = joinSections(sections);
        const std::string full_key = prefix.empty() ? key : prefix + "." + key;
        values_[full_key] = replaceEnvVars(removeQuotes(value));
    }
    return true;
}

bool Config::reload() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = file_path_;
    }
    if (path.empty()) {
        return false;
    }
    return loadFromFile(path);
}

std::string Config::replaceEnvVars(const std::string& value) {
    static const std::regex pattern(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
    std::string result;
    auto begin = std::sregex_iterator(value.begin(), value.end(), pattern);
    auto last = value.cbegin();
    for (auto match = begin; match != std::sregex_iterator(); ++match) {
        result.append(last, value.cbegin() + match->position(0));
        const char* variable = std::getenv((*match)[1].str().c_str());
        if (variable != nullptr) {
            result += variable;
        }
        last = value.cbegin() + match->position(0) + match->length(0);
    }
    result.append(last, value.cend());
    return result;
}

int Config::getInt(const std::string& key, int default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return default_value;
    }
    try {
        return std::stoi(found->second, nullptr, 10);
    } catch (const std::exception&) {
        return default_value;
    }
}

double Config::getDouble(const std::string& key, double default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return default_value;
    }
    try {
        return std::stod(found->second);
    } catch (const std::exception&) {
        return default_value;
    }
}

std::string Config::getString(const std::string& key, const std::string& default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    return found == values_.end() ? default_value : found->second;
}

bool Config::getBool(const std::string& key, bool default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return default_value;
    }
    std::string lowered = found->second;
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered == "true" || lowered == "yes" || lowered == "1";
}

std::vector<std::string> Config::getStringList(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> items;
    for (size_t position = 0;; ++position) {
        auto found = values_.find(key + "." + std::to_string(position));
        if (found == values_.end()) {
            break;
        }
        items.push_back(found->second);
    }
    return items;
}

bool Config::has(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(key) > 0;
}

void Config::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

std::vector<std::string> Config::getAllKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (const auto& [key, value] : values_) {
        keys.push_back(key);
    }
    return keys;
}

int Config::getSampleRate() const { return getInt("audio.sample_rate", 16000); }
int Config::getChannels() const { return getInt("audio.channels", 1); }
int Config::getOpusComplexity() const { return getInt("audio.opus.complexity", 10); }
int Config::getOpusBitrate() const { return getInt("audio.opus.bitrate", 24000); }
std::string Config::getWsUrl() const { return getString("network.websocket.url", ""); }
std::string Config::getAuthToken() const { return getString("network.websocket.token", ""); }
std::string Config::getDeviceId() const { return getString("network.device_id", "default_device"); }
std::string Config::getClientId() const { return getString("network.client_id", "default_client"); }
int Config::getHeartbeatInterval() const { return getInt("network.websocket.heartbeat_interval", 15); }
int Config::getReconnectMaxRetries() const { return getInt("network.websocket.reconnect.max_retries", 0); }
int Config::getSilenceTimeoutSec() const { return getInt("dialog.silence_timeout_sec", 5); }
int Config::getMaxCacheSize() const { return getInt("dialog.max_cache_size", 100); }
int Config::getTTSPlaybackCompleteTimeout() const { return getInt("dialog.tts_playback_complete_timeout_ms", 500); }
std::vector<std::string> Config::getWakeupResponseFiles() const { return getStringList("dialog.wakeup_responses"); }
std::string Config::getCommandExecutionPrompt() const { return getString("dialog.command_execution_prompt", ""); }
std::string Config::getSilenceTimeoutPrompt() const { return getString("dialog.silence_timeout_prompt", ""); }
std::string Config::getByePrompt() const { return getString("dialog.bye_prompt", ""); }
std::string Config::getRobotIp() const { return getString("robot.ip", "127.0.0.1"); }
// An empty host setting means "not set" and falls back to robot.ip, so that the motion
// controller's built-in addresses are used only when both are empty.
std::string Config::getRobotMotionHost() const {
    const std::string host = getString("robot.motion_host", "");
    return host.empty() ? getRobotIp() : host;
}
std::string Config::getRobotPerceptionHost() const {
    const std::string host = getString("robot.perception_host", "");
    return host.empty() ? getRobotIp() : host;
}
int Config::getMicAngleOffset() const { return getInt("wakeword.ombrix.angle_offset", 140); }
int Config::getEmojiListening() const { return getInt("robot.emoji.listening", 7); }
int Config::getEmojiNormal() const { return getInt("robot.emoji.normal", 4); }
int Config::getEmojiSpeaking() const { return getInt("robot.emoji.speaking", 5); }

}  // namespace parlen::common
