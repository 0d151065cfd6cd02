#pragma once

// The dialog's settings, read from the configuration once, when the service builds the
// controller: nothing of the dialog looks a key up afterwards. Each default is the configuration's
// own (a key that is absent, or whose value the configuration does not accept, gives the same), so
// that a test that sets a few fields runs the service's dialog otherwise.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/answer_player.h"

namespace parlen::common {
class Config;
}

namespace parlen::service {

// Delays of the dialog's follow-up transitions. The defaults are the service's; no key sets them.
struct DialogTiming {
    std::chrono::milliseconds listen_after_wakeup{10};     // AWAKENED -> LISTENING
    std::chrono::milliseconds awaken_after_interrupt{10};  // INTERRUPTED -> AWAKENED
    std::chrono::milliseconds listen_after_control{100};   // EXECUTING_CONTROL -> LISTENING

    bool operator==(const DialogTiming&) const = default;
};

struct DialogSettings {
    // The configuration's settings of the dialog.
    static DialogSettings fromConfig(const common::Config& config);

    DialogTiming timing;
    AnswerSettings answer;

    // "dialog.mode" as written: "single_turn" or "multi_turn"; start applies it, and takes any
    // other word for multi_turn with a warning.
    std::string mode = "multi_turn";
    // "network.websocket.url"; empty: no backend, nothing is uploaded.
    std::string backend_url;
    // "robot.motion_host" and "robot.perception_host", each "robot.ip" when not set.
    std::string robot_motion_host = "127.0.0.1";
    std::string robot_perception_host = "127.0.0.1";

    // "wakeword.ombrix.angle_offset": the board's angle of the robot's front.
    int mic_angle_offset = 140;
    // "robot.emoji.*": the light styles of IDLE, LISTENING and PLAYING_TTS.
    int emoji_normal = 4;
    int emoji_listening = 7;
    int emoji_speaking = 5;

    // Sound files; an empty name (an empty list) plays nothing.
    // "dialog.wakeup_responses": the first plays at each wake-up.
    std::vector<std::string> wakeup_responses;
    // "dialog.command_execution_prompt": as a control text's commands start.
    std::string command_execution_prompt;
    // "dialog.silence_timeout_prompt" at the silence timeout, then "dialog.bye_prompt" as the
    // dialog returns to IDLE for it.
    std::string silence_timeout_prompt;
    std::string bye_prompt;

    // "dialog.silence_timeout_sec": no voice this long in a dialog ends it.
    std::chrono::seconds silence_timeout{5};
    // "audio.preroll_ms": audio from before the wake-up that its upload begins with.
    uint64_t preroll_ms = 0;
    // "dialog.max_cache_size", in packets; the cache keeps more when this cannot reach back over
    // the pre-roll and the answer's idle time.
    uint64_t max_cache_size = 100;
    // "audio.sample_rate" of the captured packets, which the cache's reach is counted in.
    uint32_t sample_rate = 16000;
    // "robot.max_motion_duration_sec": a longer motion of a control text is cut to this.
    std::chrono::seconds max_motion_duration{30};
    // "robot.max_queued_commands" and "robot.max_queued_duration_sec": the robot's queue bounds,
    // which the motion controller keeps; the dialog names them when a command is refused.
    int max_queued_commands = 20;
    std::chrono::seconds max_queued_duration{120};

    bool operator==(const DialogSettings&) const = default;
};

}  // namespace parlen::service
