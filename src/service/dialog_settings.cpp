/*
 * Turns the configuration into one plain DialogSettings value, giving bare numbers their unit and
 * type on the way: timeouts become chrono seconds or milliseconds, sizes and rates become
 * unsigned. Nothing is judged here; a value is passed on as its getter returns it, save for the
 * channel count.
 */
#include "service/dialog_settings.h"

#include <algorithm>

#include "common/config.h"

namespace parlen::service {

DialogSettings DialogSettings::fromConfig(const common::Config& config) {
    // Starts from the header's defaults. timing is not assigned below, so the delays of the
    // follow-up transitions stay at theirs.
    DialogSettings settings;
    settings.answer.idle_timeout = std::chrono::milliseconds(config.getTTSPlaybackCompleteTimeout());
    settings.answer.audio_timeout = std::chrono::milliseconds(config.getAnswerAudioTimeoutMs());
    settings.answer.end_on_marker = config.getEarlyEndOnMarker();
    settings.answer.max_queued = std::chrono::seconds(config.getMaxAnswerQueueSec());
    // Counts the samples of all channels together: 16000 Hz with 2 channels gives 32000. A channel
    // count of 0 or less is taken as 1, so the product cannot drop to zero through it.
    settings.answer.samples_per_second =
        static_cast<uint32_t>(config.getSampleRate() * std::max(config.getChannels(), 1));

    settings.mode = config.getString("dialog.mode", "multi_turn");
    settings.backend_url = config.getWsUrl();
    settings.robot_motion_host = config.getRobotMotionHost();
    settings.robot_perception_host = config.getRobotPerceptionHost();

    settings.mic_angle_offset = config.getMicAngleOffset();
    settings.emoji_normal = config.getEmojiNormal();
    settings.emoji_listening = config.getEmojiListening();
    settings.emoji_speaking = config.getEmojiSpeaking();

    settings.wakeup_responses = config.getWakeupResponseFiles();
    settings.command_execution_prompt = config.getCommandExecutionPrompt();
    settings.silence_timeout_prompt = config.getSilenceTimeoutPrompt();
    settings.bye_prompt = config.getByePrompt();

    settings.silence_timeout = std::chrono::seconds(config.getSilenceTimeoutSec());
    settings.preroll_ms = static_cast<uint64_t>(config.getPrerollMs());
    settings.max_cache_size = static_cast<uint64_t>(config.getMaxCacheSize());
    settings.sample_rate = static_cast<uint32_t>(config.getSampleRate());
    settings.max_motion_duration = std::chrono::seconds(config.getMaxMotionDurationSec());
    settings.max_queued_commands = config.getMaxQueuedCommands();
    settings.max_queued_duration = std::chrono::seconds(config.getMaxQueuedDurationSec());
    return settings;
}

}  // namespace parlen::service
