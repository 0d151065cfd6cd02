#pragma once

// A scripted dialog for the backend: what it answers, turn by turn, once it has heard enough of
// the service's uplink audio. Read from a JSON file; the format is described in README.md.

#include <optional>
#include <string>
#include <vector>

#include "mp3_chunker.h"

namespace parlen::sim {

struct ScenarioTurn {
    std::string name;
    // When the turn starts. With pause_ms > 0: after at least min_speech_ms of speech (frames whose
    // level reaches speech_level) followed by pause_ms of quieter audio, or after audio_ms of audio
    // when audio_ms > 0, whichever comes first. Otherwise after audio_ms of audio.
    int audio_ms = 1000;
    int pause_ms = 0;
    int speech_level = 500;  // root mean square of the decoded 16-bit samples
    int min_speech_ms = 180;
    int delay_ms = 0;  // from the start of the turn to its first message
    int gap_ms = 100;  // between two messages of the turn
    std::string session_id;
    bool session_start = true;  // send "session_start" first when session_id is set
    std::vector<std::string> stt;
    std::string asr;
    bool has_asr = false;
    std::string control;  // JSON object text or plain text
    bool has_control = false;
    std::string answer;  // resolved path of an MP3 file; empty: no spoken answer
    std::string answer_text;
    Mp3Chunking chunking;       // how the answer is cut into binary frames
    int frame_interval_ms = 0;  // 0: all binary frames at once
    // The end marker, a "tts" "stop", this long after the answer's last frame; < 0: none.
    int end_marker_ms = -1;
    std::vector<std::string> raw;  // sent as they are, after everything else
    std::string end;               // "", "close" or "drop": what happens to the connection afterwards
};

struct Scenario {
    std::vector<ScenarioTurn> turns;
    bool repeat = false;

    // base_dir: where relative answer paths are looked up, unless the file names an "audio_dir"
    // (itself relative to base_dir) or audio_dir_override is given. Answer files must exist.
    static std::optional<Scenario> parse(const std::string& json_text, const std::string& base_dir,
                                         const std::string& audio_dir_override, std::string& error);
    static std::optional<Scenario> load(const std::string& path, const std::string& audio_dir_override,
                                        std::string& error);
};

}  // namespace parlen::sim
