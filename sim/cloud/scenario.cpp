/*
 * Turns the JSON text of a scripted dialog into a checked Scenario, or into one error message that
 * says where the first problem is. Scenario::load reads the file and hands its text to
 * Scenario::parse, which settles the audio directory and then passes the elements of "turns" to
 * parseTurn one by one. The small readers share a convention: a missing key leaves the output at
 * its default and counts as success, while a wrong type fills in error and returns false. The
 * first failure ends the whole parse, so a half-built scenario is not returned.
 */
#include "scenario.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace parlen::sim {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Unknown members are refused: a misspelt key would otherwise silently change a test.
bool onlyKnownMembers(const Json& object, const std::set<std::string>& known, const std::string& where,
                      std::string& error) {
    for (const auto& [key, value] : object.items()) {
        if (known.count(key) == 0) {
            error = where + ": unknown member \"" + key + "\"";
            return false;
        }
    }
    return true;
}

bool readInt(const Json& turn, const char* key, int& out, std::string& error, const std::string& where) {
    const auto it = turn.find(key);
    if (it == turn.end()) {
        return true;
    }
    // The value is examined as long long before it is narrowed, so 3000000000 meets the limit
    // check below instead of wrapping into an int. A 2.0 is refused too, since the JSON library
    // stores it as floating point.
    if (!it->is_number_integer() || it->get<long long>() < 0) {
        error = where + ": \"" + key + "\" must be a whole number >= 0";
        return false;
    }
    if (it->get<long long>() > std::numeric_limits<int>::max()) {
        error = where + ": \"" + key + "\" must be at most " + std::to_string(std::numeric_limits<int>::max());
        return false;
    }
    out = it->get<int>();
    return true;
}

bool readString(const Json& turn, const char* key, std::string& out, std::string& error, const std::string& where) {
    const auto it = turn.find(key);
    if (it == turn.end()) {
        return true;
    }
    if (!it->is_string()) {
        error = where + ": \"" + key + "\" must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Accepts a single string as shorthand for a list of one: "hi" and ["hi"] both append one entry.
// Entries are appended, not assigned, so out is expected to start empty, and a bad element further
// on leaves the earlier ones in it.
bool readTexts(const Json& turn, const char* key, std::vector<std::string>& out, std::string& error,
               const std::string& where) {
    const auto it = turn.find(key);
    if (it == turn.end()) {
        return true;
    }
    if (it->is_string()) {
        out.push_back(it->get<std::string>());
        return true;
    }
    if (!it->is_array()) {
        error = where + ": \"" + key + "\" must be a string or a list of strings";
        return false;
    }
    for (const auto& text : *it) {
        if (!text.is_string()) {
            error = where + ": \"" + key + "\" must be a string or a list of strings";
            return false;
        }
        out.push_back(text.get<std::string>());
    }
    return true;
}

std::optional<ScenarioTurn> parseTurn(const Json& json, const fs::path& audio_dir, const std::string& where,
                                      std::string& error) {
    // A key read below must also be listed here, or onlyKnownMembers rejects the turn before it is
    // read.
    static const std::set<std::string> known = {
        "name",       "after_audio_ms", "after_pause_ms", "speech_level", "min_speech_ms", "delay_ms",
        "gap_ms",     "session_id",     "session_start",  "stt",          "asr",           "control",
        "answer",     "answer_text",    "frame_bytes",    "chunking",     "frame_interval_ms", "raw",
        "end",        "end_marker_ms"};
    if (!json.is_object()) {
        error = where + ": a turn is a JSON object";
        return std::nullopt;
    }
    if (!onlyKnownMembers(json, known, where, error)) {
        return std::nullopt;
    }
    ScenarioTurn turn;
    // readInt writes an int while the field is a size_t, so the value goes through a local that
    // starts at the field's default and is copied back after the zero check.
    int frame_bytes = static_cast<int>(turn.chunking.bytes);
    std::string chunking;
    if (json.contains("after_pause_ms")) {
        turn.audio_ms = 0;  // in pause mode a length of audio is only a limit when one is given
    }
    bool ok = readString(json, "name", turn.name, error, where) &&
              readInt(json, "after_audio_ms", turn.audio_ms, error, where) &&
              readInt(json, "after_pause_ms", turn.pause_ms, error, where) &&
              readInt(json, "speech_level", turn.speech_level, error, where) &&
              readInt(json, "min_speech_ms", turn.min_speech_ms, error, where) &&
              readInt(json, "delay_ms", turn.delay_ms, error, where) &&
              readInt(json, "gap_ms", turn.gap_ms, error, where) &&
              readString(json, "session_id", turn.session_id, error, where) &&
              readTexts(json, "stt", turn.stt, error, where) && readString(json, "asr", turn.asr, error, where) &&
              readString(json, "answer", turn.answer, error, where) &&
              readString(json, "answer_text", turn.answer_text, error, where) &&
              readInt(json, "frame_bytes", frame_bytes, error, where) &&
              readString(json, "chunking", chunking, error, where) &&
              readInt(json, "frame_interval_ms", turn.frame_interval_ms, error, where) &&
              readInt(json, "end_marker_ms", turn.end_marker_ms, error, where) &&
              readTexts(json, "raw", turn.raw, error, where) && readString(json, "end", turn.end, error, where);
    if (!ok) {
        return std::nullopt;
    }
    if (const auto it = json.find("session_start"); it != json.end()) {
        if (!it->is_boolean()) {
            error = where + ": \"session_start\" must be true or false";
            return std::nullopt;
        }
        turn.session_start = it->get<bool>();
    }
    // Presence is recorded apart from the text, so an empty "asr" still sends a message while a
    // missing one does not.
    turn.has_asr = json.contains("asr");
    if (const auto it = json.find("control"); it != json.end()) {
        if (!it->is_string() && !it->is_object()) {
            error = where + ": \"control\" must be a string or an object";
            return std::nullopt;
        }
        turn.control = it->is_string() ? it->get<std::string>() : it->dump();
        turn.has_control = true;
    }
    if (turn.end != "" && turn.end != "close" && turn.end != "drop") {
        error = where + ": \"end\" is \"close\" or \"drop\"";
        return std::nullopt;
    }
    if (frame_bytes == 0) {
        error = where + ": \"frame_bytes\" must be positive";
        return std::nullopt;
    }
    turn.chunking.bytes = static_cast<std::size_t>(frame_bytes);
    if (json.contains("chunking")) {
        // The assignment to turn.chunking below replaces the size taken from "frame_bytes", so
        // accepting both would silently drop one.
        if (json.contains("frame_bytes")) {
            error = where + ": give \"chunking\" or \"frame_bytes\", not both";
            return std::nullopt;
        }
        std::string chunking_error;
        const auto parsed = Mp3Chunking::parse(chunking, chunking_error);
        if (!parsed) {
            error = where + ": \"chunking\": " + chunking_error;
            return std::nullopt;
        }
        turn.chunking = *parsed;
    }
    // Zero passes readInt but means no pause mode to the player, and audio_ms was already set to 0
    // above, so without an "after_audio_ms" the turn would start on the first audio heard.
    if (json.contains("after_pause_ms") && turn.pause_ms == 0) {
        error = where + ": \"after_pause_ms\" must be positive";
        return std::nullopt;
    }
    if (json.contains("end_marker_ms") && turn.answer.empty()) {
        error = where + ": \"end_marker_ms\" needs an \"answer\"";
        return std::nullopt;
    }
    // Checked while parsing, so that a missing file fails here and not in the middle of a dialog.
    // An absolute path is used as given; with an audio_dir of /a/audio, "hi.mp3" becomes
    // /a/audio/hi.mp3.
    if (!turn.answer.empty()) {
        fs::path answer(turn.answer);
        if (answer.is_relative()) {
            answer = audio_dir / answer;
        }
        if (!fs::is_regular_file(answer)) {
            error = where + ": no answer file " + answer.string();
            return std::nullopt;
        }
        turn.answer = answer.string();
    }
    return turn;
}

}  // namespace

std::optional<Scenario> Scenario::parse(const std::string& json_text, const std::string& base_dir,
                                        const std::string& audio_dir_override, std::string& error) {
    // The false turns parse exceptions off: malformed text yields a discarded value, which the
    // next check rejects with the same message as a non-object.
    const auto json = Json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        error = "a scenario is a JSON object";
        return std::nullopt;
    }
    if (!onlyKnownMembers(json, {"turns", "repeat", "audio_dir", "comment"}, "scenario", error)) {
        return std::nullopt;
    }
    Scenario scenario;
    // Precedence runs from the override, taken as given, through "audio_dir" joined to the base,
    // to the base itself. Joining an absolute "audio_dir" yields that path alone, which is how the
    // / of std::filesystem works.
    fs::path audio_dir = base_dir.empty() ? fs::current_path() : fs::path(base_dir);
    if (!audio_dir_override.empty()) {
        audio_dir = audio_dir_override;
    } else if (const auto it = json.find("audio_dir"); it != json.end() && it->is_string()) {
        audio_dir = audio_dir / it->get<std::string>();
    }
    if (const auto it = json.find("repeat"); it != json.end()) {
        if (!it->is_boolean()) {
            error = "scenario: \"repeat\" must be true or false";
            return std::nullopt;
        }
        scenario.repeat = it->get<bool>();
    }
    const auto turns = json.find("turns");
    // An empty list is refused because the player looks up the turn at next_turn_ as soon as audio
    // arrives.
    if (turns == json.end() || !turns->is_array() || turns->empty()) {
        error = "scenario: \"turns\" must be a non-empty list";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < turns->size(); ++i) {
        // Counted from 1, so an error in the first element reads "turn 1: ...", matching the
        // numbers the player reports.
        auto turn = parseTurn((*turns)[i], audio_dir, "turn " + std::to_string(i + 1), error);
        if (!turn) {
            return std::nullopt;
        }
        scenario.turns.push_back(std::move(*turn));
    }
    return scenario;
}

std::optional<Scenario> Scenario::load(const std::string& path, const std::string& audio_dir_override,
                                       std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Made absolute so that answer paths joined to it keep pointing at the same files if the
    // working directory changes later.
    auto scenario = parse(text.str(), fs::absolute(path).parent_path().string(), audio_dir_override, error);
    if (!scenario) {
        error = path + ": " + error;
    }
    return scenario;
}

}  // namespace parlen::sim
