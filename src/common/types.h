#pragma once

// Plain value records and enumerations shared by the modules of the service.

#include <cstdint>
#include <string>
#include <vector>

namespace parlen::common {

// One block of captured audio: 16-bit signed little-endian PCM, channels interleaved.
struct AudioPacket {
    std::vector<uint8_t> data;
    uint64_t sequence = 0;
    uint64_t timestamp = 0;  // wall clock, ms since the Unix epoch
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

// One wake-up reported by the microphone-array board.
struct WakeupEvent {
    double angle = 0.0;  // degrees, as reported by the board
    int32_t beam = 0;
    int64_t timestamp = 0;  // wall clock, ms since the Unix epoch
};

enum class MessageType : int32_t {
    AUDIO = 0,
    CONTROL = 1,
    TTS = 2,
    STT = 3,
    INTERRUPT = 4,
    SESSION_START = 5,
    SESSION_END = 6,
    HEARTBEAT = 7,
    ASR = 8,  // the final recognition of the user's question
};

// One message to or from the cloud dialog backend.
struct NetworkMessage {
    MessageType type = MessageType::AUDIO;
    std::string session_id;
    std::vector<uint8_t> audio_data;
    std::string text;
    std::string state;
    uint64_t timestamp = 0;
};

// One timed motion of the robot.
struct MotionCommand {
    float x = 0.0f;    // forward (+) or backward (-)
    float y = 0.0f;    // left (+) or right (-)
    float yaw = 0.0f;  // degrees per second, left (+) or right (-)
    uint32_t duration_ms = 0;
};

enum class RobotState : int32_t {
    IDLE = 0,
    MOVING = 1,
    LYING_DOWN = 2,
    STANDING_UP = 3,
};

// A larger value is played earlier.
enum class PlaybackPriority : int32_t {
    NORMAL = 1,  // synthesised speech from the cloud
    HIGH = 2,    // local prompt files
};

enum class DialogState : int32_t {
    IDLE = 0,
    AWAKENED = 1,
    LISTENING = 2,
    WAITING_TTS = 3,
    PLAYING_TTS = 4,
    EXECUTING_CONTROL = 5,
    INTERRUPTED = 6,
};

// Wall-clock milliseconds since the Unix epoch.
uint64_t nowMs();

}  // namespace parlen::common

namespace parlen::network {

enum class DialogMode : int32_t {
    SINGLE_TURN = 0,
    MULTI_TURN = 1,
};

enum class ConnectionState : int32_t {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    RECONNECTING = 3,
    ERROR = 4,
};

}  // namespace parlen::network
