/*
 * Parses the file line by line into values_, a flat map from dotted key to text, and converts that
 * text only when a getter asks for it. A section stack built from the indentation supplies each
 * key's prefix, and quotes and environment references are resolved before storing. getInt and
 * validate judge numeric keys with the same checkNumber, so what is reported is also what is
 * replaced. mutex_ guards the map and the path; it is not recursive, so a method holding it must
 * not call another that locks.
 */
#include "common/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace parlen::common {

namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    // Text made only of blanks has to leave here, since the substr below needs a valid start.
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
    // The size test keeps a lone quote character from counting as both ends. Only one matching
    // outer pair goes: "a" in double quotes becomes a, while mixed quotes stay as they are.
    if (value.size() > 1 && ((value.front() == '"' && value.back() == '"') ||
                             (value.front() == '\'' && value.back() == '\''))) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// {"network", "websocket"} becomes "network.websocket"; no sections give an empty string, which
// loadFromFile takes as "top level, no prefix".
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

// The two refusals are kept apart only for the wording in validate; getInt treats both alike.
enum class Verdict { ACCEPTED, NOT_A_NUMBER, NOT_ACCEPTED };

// Whole-text conversion for the numeric keys: blanks (and a carriage return) around the number
// are fine, anything else beside it is not, so that "1.5" or "500ms" are reported rather than
// quietly read as 1 or 500.
Verdict checkNumber(const std::string& text, const Config::NumericKey& spec, int& value) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return Verdict::NOT_A_NUMBER;
    }
    const auto end = text.find_last_not_of(" \t\r\n") + 1;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    // from_chars does not take a leading plus, so it is skipped here. "+5" reads as 5, while "+"
    // and "+-5" keep the sign and fail as not a number.
    if (*first == '+' && last - first > 1 && *(first + 1) != '-') {
        ++first;
    }
    long long number = 0;
    const auto [stopped, error] = std::from_chars(first, last, number);
    // For a number too large for long long, from_chars still moves past all its digits, so such
    // text passes this test and is refused below as a value out of range, not as a non-number.
    // "1.5" stops at the dot and ends here.
    if (error == std::errc::invalid_argument || stopped != last) {
        return Verdict::NOT_A_NUMBER;
    }
    // The comparison is made in long long, before the cast, so a number beyond int cannot wrap
    // into the accepted range.
    if (error == std::errc::result_out_of_range || number < spec.minimum || number > spec.maximum) {
        return Verdict::NOT_ACCEPTED;
    }
    // The list narrows the range further: 44100 lies within 8000..48000 but is not a listed sample
    // rate, so it is refused.
    if (!spec.only.empty() && std::find(spec.only.begin(), spec.only.end(), number) == spec.only.end()) {
        return Verdict::NOT_ACCEPTED;
    }
    value = static_cast<int>(number);
    return Verdict::ACCEPTED;
}

// Completes the sentence built in validate, for example "out of range 0..10" or "not one of 8000,
// 12000, 16000, 24000, 48000".
std::string acceptedValues(const Config::NumericKey& spec) {
    if (spec.only.empty()) {
        return "out of range " + std::to_string(spec.minimum) + ".." + std::to_string(spec.maximum);
    }
    std::string listed = "not one of ";
    for (size_t i = 0; i < spec.only.size(); ++i) {
        listed += (i > 0 ? ", " : "") + std::to_string(spec.only[i]);
    }
    return listed;
}

// The pointer leads into the static table and so stays valid after the call. The table is never
// changed, so callers need no lock for the lookup.
const Config::NumericKey* findNumericKey(const std::string& key) {
    for (const Config::NumericKey& spec : Config::numericKeys()) {
        if (key == spec.key) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

// The ranges keep every setting inside what its user can take: the Opus encoder's own limits for
// the audio keys, timers of at least a second or 100 ms so that nothing spins or ends at once, and
// upper ends well past any sensible value so that an unsigned conversion downstream cannot wrap.
// config/default_config.yaml states each range beside its default; a test keeps the two in step.
const std::vector<Config::NumericKey>& Config::numericKeys() {
    // Built once, on the first call, which C++ makes safe between threads. Each entry reads key,
    // default, minimum, maximum, accepted list.
    static const std::vector<NumericKey> keys = {
        {"audio.sample_rate", 16000, 8000, 48000, {8000, 12000, 16000, 24000, 48000}},
        {"audio.channels", 1, 1, 2, {}},
        {"audio.opus.complexity", 10, 0, 10, {}},
        {"audio.opus.bitrate", 24000, 500, 512000, {}},
        {"audio.preroll_ms", 0, 0, 2000, {}},
        {"network.websocket.heartbeat_interval", 15, 1, 3600, {}},
        {"network.websocket.handshake_timeout_sec", 10, 1, 300, {}},
        {"network.websocket.reconnect.max_retries", 0, 0, 1000000, {}},
        {"dialog.silence_timeout_sec", 5, 1, 3600, {}},
        {"dialog.max_cache_size", 100, 1, 10000, {}},
        {"dialog.tts_playback_complete_timeout_ms", 500, 100, 60000, {}},
        {"dialog.answer_audio_timeout_ms", 8000, 1000, 120000, {}},
        {"dialog.max_answer_queue_sec", 120, 10, 3600, {}},
        {"robot.max_motion_duration_sec", 30, 1, 3600, {}},
        {"robot.max_queued_commands", 20, 1, 1000, {}},
        {"robot.max_queued_duration_sec", 120, 1, 86400, {}},
        {"robot.emoji.listening", 7, 0, 255, {}},
        {"robot.emoji.normal", 4, 0, 255, {}},
        {"robot.emoji.speaking", 5, 0, 255, {}},
        {"wakeword.ombrix.angle_offset", 140, 0, 359, {}},
        {"logging.file.max_size", 10, 1, 1024, {}},
        {"logging.file.max_files", 5, 0, 1000, {}},
        {"monitoring.report_interval", 60, 1, 86400, {}},
        {"metrics.interval_sec", 15, 1, 3600, {}},
    };
    return keys;
}

bool Config::loadFromFile(const std::string& path) {
    // Held for the whole parse, so readers wait and never see a half-filled table.
    std::lock_guard<std::mutex> lock(mutex_);
    file_path_ = path;
    // The old values go before the file is opened. If opening fails, the table stays empty and the
    // getters give their defaults, while the remembered path lets reload try again. Values stored
    // through set are dropped as well.
    values_.clear();
    std::ifstream file(path);
    if (!file.is_open()) {
        return false;
    }

    std::vector<std::string> sections;
    // The -2 at the bottom is below any real indentation, so the popping loop always stops before
    // the stack is empty. Above it, indents and sections grow and shrink together, one entry per
    // open section.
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
        // Only spaces count as indentation.
        while (static_cast<size_t>(indent) < line.size() && line[indent] == ' ') {
            ++indent;
        }
        const std::string content = line.substr(indent);
        const bool is_item = content.size() >= 2 && content[0] == '-' && content[1] == ' ';

        // Closes every section that is not indented less than this line. With network at 0 and
        // websocket at 2 open, a key at 2 pops websocket and lands directly under network.
        while (indents.back() >= indent) {
            indents.pop_back();
            if (!sections.empty()) {
                sections.pop_back();
            }
        }

        if (is_item) {
            // The popping above has already run, so the item belongs to the innermost section
            // indented less than its dash.
            const std::string list_path = joinSections(sections);
            // Positions count from 0 for each list path, giving keys such as
            // "dialog.wakeup_responses.0" and ".1", which getStringList reads back in turn.
            const int position = item_counters[list_path]++;
            const std::string item = trimLeft(content.substr(2));
            // Quotes come off before the substitution, so quotes that are part of a variable's
            // value are kept.
            values_[list_path + "." + std::to_string(position)] = replaceEnvVars(removeQuotes(item));
            continue;
        }

        // Only the first colon splits the line, so a URL value keeps its own colons. A line
        // without a colon is ignored.
        const auto colon = content.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = trim(content.substr(0, colon));
        const std::string value = trim(content.substr(colon + 1));
        // A key with nothing after its colon opens a section and stores no value, so has() is
        // false for it. A quoted empty string is not empty at this point and is stored.
        if (value.empty()) {
            sections.push_back(key);
            indents.push_back(indent);
            continue;
        }
        const std::string prefix = joinSections(sections);
        const std::string full_key = prefix.empty() ? key : prefix + "." + key;
        // A key that appears twice keeps its last value.
        values_[full_key] = replaceEnvVars(removeQuotes(value));
    }
    return true;
}

bool Config::reload() {
    std::string path;
    {
        // The path is copied in its own scope so that the lock is free again before loadFromFile
        // takes it.
        std::lock_guard<std::mutex> lock(mutex_);
        path = file_path_;
    }
    if (path.empty()) {
        return false;
    }
    return loadFromFile(path);
}

// "${NAME}" (NAME not empty, without '}') becomes the variable's value, or nothing when it is not
// set. A plain scan rather than a regex: libstdc++'s engine recurses once per character matched,
// so a long value overflowed the stack.
std::string Config::replaceEnvVars(const std::string& value) {
    std::string result;
    // Marks how much of the input is already in the result. Text between it and the next reference
    // is appended only when that reference is replaced, or by the final append.
    size_t copied = 0;
    for (size_t open = value.find("${"); open != std::string::npos;) {
        const size_t close = value.find('}', open + 2);
        // An unclosed reference ends the scan, and the final append keeps it as plain text.
        if (close == std::string::npos) {
            break;
        }
        // "${}" stays in the text: only the search moves on, while copied does not.
        if (close == open + 2) {
            open = value.find("${", open + 1);
            continue;
        }
        result.append(value, copied, open - copied);
        if (const char* variable = std::getenv(value.substr(open + 2, close - open - 2).c_str())) {
            result += variable;
        }
        copied = close + 1;
        // The search resumes in the input, not in the result, so a reference inside a variable's
        // value is not expanded again. With X set to 1, "a${X}b" becomes "a1b".
        open = value.find("${", copied);
    }
    result.append(value, copied, std::string::npos);
    return result;
}

int Config::getInt(const std::string& key, int default_value) const {
    const NumericKey* spec = findNumericKey(key);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (spec != nullptr) {
        // Starting from the default covers the absent key, since checkNumber is then not called.
        int value = spec->default_value;
        if (found != values_.end() && checkNumber(found->second, *spec, value) != Verdict::ACCEPTED) {
            return spec->default_value;
        }
        return value;
    }
    if (found == values_.end()) {
        return default_value;
    }
    try {
        // Stops at the first non-digit, so "12abc" gives 12. No digits at all, or a value too
        // large for int, throws and leads to the default.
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

// The default applies only to an absent key. Present text other than true, yes or 1, in any letter
// case, is false, so "on" reads as false even where the default is true.
bool Config::getBool(const std::string& key, bool default_value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return default_value;
    }
    std::string lowered = found->second;
    for (char& c : lowered) {
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF, which a signed char holding a non-ASCII byte can give.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered == "true" || lowered == "yes" || lowered == "1";
}

// Collects key.0, key.1 and so on until the first missing position, so a gap ends the list. An
// absent list gives an empty vector.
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

// Stores the text as given, without removing quotes or substituting variables. A numeric key is
// still checked when it is read, and the next load discards the value.
void Config::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

std::vector<std::string> Config::getAllKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    // The map is ordered, so the keys come out sorted and not in file order.
    for (const auto& [key, value] : values_) {
        keys.push_back(key);
    }
    return keys;
}

// The key should have an entry in numericKeys(); one without it would be read by getInt's looser
// conversion, with 0 as the default. No lock is taken here because getInt takes it.
int Config::numeric(const char* key) const {
    const NumericKey* spec = findNumericKey(key);
    return getInt(key, spec != nullptr ? spec->default_value : 0);
}

std::vector<std::string> Config::validate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const NumericKey& spec : numericKeys()) {
        // Reads the map directly because getInt would lock the mutex again. Absent keys are
        // skipped: using their default is normal and needs no report.
        auto found = values_.find(spec.key);
        if (found == values_.end()) {
            continue;
        }
        int value = 0;
        const Verdict verdict = checkNumber(found->second, spec, value);
        if (verdict == Verdict::ACCEPTED) {
            continue;
        }
        // Strips trailing line ends, then blanks, so that the report stays on one line. Text of
        // line ends alone gives npos + 1 = 0, hence an empty string. A sample rate of 44100 is
        // reported as "44100", followed by the accepted rates and the default 16000.
        const std::string given = trim(found->second.substr(0, found->second.find_last_not_of("\r\n") + 1));
        lines.push_back("[Config] " + std::string(spec.key) + ": \"" + given + "\" is " +
                        (verdict == Verdict::NOT_A_NUMBER ? std::string("not a number") : acceptedValues(spec)) +
                        "; using the default " + std::to_string(spec.default_value));
    }
    return lines;
}

// The getters below hold no state of their own: each call looks its key up again, so a reload or
// set shows at the next call.
int Config::getSampleRate() const { return numeric("audio.sample_rate"); }
int Config::getChannels() const { return numeric("audio.channels"); }
int Config::getOpusComplexity() const { return numeric("audio.opus.complexity"); }
int Config::getOpusBitrate() const { return numeric("audio.opus.bitrate"); }
std::string Config::getWsUrl() const { return getString("network.websocket.url", ""); }
std::string Config::getAuthToken() const { return getString("network.websocket.token", ""); }
std::string Config::getDeviceId() const { return getString("network.device_id", "default_device"); }
std::string Config::getClientId() const { return getString("network.client_id", "default_client"); }
int Config::getHeartbeatInterval() const { return numeric("network.websocket.heartbeat_interval"); }
int Config::getReconnectMaxRetries() const { return numeric("network.websocket.reconnect.max_retries"); }
int Config::getSilenceTimeoutSec() const { return numeric("dialog.silence_timeout_sec"); }
int Config::getMaxCacheSize() const { return numeric("dialog.max_cache_size"); }
int Config::getTTSPlaybackCompleteTimeout() const { return numeric("dialog.tts_playback_complete_timeout_ms"); }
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
    // Falls back separately from the motion host, so either one can be set while the other follows
    // robot.ip.
    return host.empty() ? getRobotIp() : host;
}
int Config::getMicAngleOffset() const { return numeric("wakeword.ombrix.angle_offset"); }
int Config::getEmojiListening() const { return numeric("robot.emoji.listening"); }
int Config::getEmojiNormal() const { return numeric("robot.emoji.normal"); }
int Config::getEmojiSpeaking() const { return numeric("robot.emoji.speaking"); }
int Config::getMaxMotionDurationSec() const { return numeric("robot.max_motion_duration_sec"); }
int Config::getHandshakeTimeoutSec() const { return numeric("network.websocket.handshake_timeout_sec"); }
int Config::getMaxQueuedCommands() const { return numeric("robot.max_queued_commands"); }
int Config::getMaxQueuedDurationSec() const { return numeric("robot.max_queued_duration_sec"); }
int Config::getAnswerAudioTimeoutMs() const { return numeric("dialog.answer_audio_timeout_ms"); }
int Config::getMaxAnswerQueueSec() const { return numeric("dialog.max_answer_queue_sec"); }
// On when the key is absent; present text that getBool does not take as true turns it off.
bool Config::getEarlyEndOnMarker() const { return getBool("dialog.early_end_on_marker", true); }
int Config::getPrerollMs() const { return numeric("audio.preroll_ms"); }

}  // namespace parlen::common
