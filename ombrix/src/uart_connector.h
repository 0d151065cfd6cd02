#pragma once

// The serial link to the microphone-array board: port set-up, the receive loop, the frame
// parser and the handling of each complete frame by message type.
//
// Frame, both directions, little-endian fields:
//   A5 | USER_ID 01 | msg_type | data length N (2) | sequence (2) | payload (N) | checksum
// The checksum is the two's complement of the 8-bit sum of all bytes before it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "common/repeat_limiter.h"

namespace ombrix {

inline constexpr uint8_t FRAME_HEADER = 0xA5;
inline constexpr uint8_t USER_ID = 0x01;
inline constexpr uint8_t MSG_HANDSHAKE = 0x01;
inline constexpr uint8_t MSG_DEVICE = 0x04;
inline constexpr uint8_t MSG_CONTROLLER = 0x05;
inline constexpr uint8_t MSG_ACK = 0xFF;
inline constexpr size_t MAX_FRAME_LENGTH = 1024;
inline constexpr size_t MAX_DATA_LENGTH = MAX_FRAME_LENGTH - 8;
// A partial frame whose last byte is older than this is dropped as stale.
inline constexpr std::chrono::milliseconds FRAME_TIMEOUT{1000};

class UartConnector {
public:
    using AwakenCallback = std::function<void(double angle, int beam)>;

    // The receive parser's state. Touched only by the thread running wakeup() (or parse_bytes).
    struct FrameContext {
        int32_t state = 0;  // 0 waits for a header; 1..8 the field expected next
        std::array<uint8_t, MAX_FRAME_LENGTH> buffer{};
        uint64_t length = 0;  // bytes stored in buffer
        uint64_t data_length = 0;
        uint16_t sequence = 0;
        std::chrono::steady_clock::time_point last_byte_time{};

        // Back to state 0; the buffer contents and last_byte_time stay.
        void reset();
        // More than FRAME_TIMEOUT (in whole milliseconds) since the parser last consumed a byte.
        bool is_timeout() const;
        // How long until is_timeout() holds; zero once it does.
        std::chrono::milliseconds time_until_timeout() const;
    };

    // Opens nothing but the descriptor that request_stop() signals. The callback runs on the
    // thread that runs wakeup(); it may be empty.
    UartConnector(std::string device, AwakenCallback callback);
    ~UartConnector();

    UartConnector(const UartConnector&) = delete;
    UartConnector& operator=(const UartConnector&) = delete;

    // Opens the device read-write, non-blocking, not as the controlling terminal.
    // Returns the descriptor or a negative value.
    int open_port(const std::string& path);
    // Raw line with the given speed, data bits, parity ('N', 'E', 'O') and stop bits; 0 or -1.
    int set_opt(int port, int speed, int bits, unsigned char parity, int stop);

    // Opens and configures the port, then runs the receive loop on the calling thread until the
    // line fails or request_stop() is called; closes the port and returns only then. The loop
    // sleeps in poll() on the port and the stop descriptor, so it costs nothing while the line
    // is silent. A stopped connector stays stopped: a later wakeup() returns at once.
    void wakeup();
    // Any thread. Wakes the loop (also from the pause after a wake-up), which then ends at once;
    // the parser drops the rest of its chunk.
    void request_stop();

    // Feeds a chunk to the parser; every frame completed inside it is handled before this
    // returns. Thread of wakeup().
    void parse_bytes(const uint8_t* bytes, size_t count);
    // Acts on one complete frame of at least 8 bytes. Thread of wakeup().
    void process_complete_frame(const uint8_t* frame, size_t length);

    // Any thread; sends are serialised with each other and with the loop closing the port.
    bool send_str(const std::string& text);
    // Answers a handshake with the 12-byte acknowledgement echoing its two sequence bytes.
    bool send_ACK(uint8_t sequence_low, uint8_t sequence_high);

    static std::vector<uint8_t> build_frame(const std::string& payload, uint16_t sequence);
    static uint8_t calculate_checksum(const uint8_t* bytes, size_t count);
    static uint16_t bytes_to_uint16(uint8_t low, uint8_t high);
    static std::string buffer_to_hex_string(const uint8_t* bytes, size_t count);

    const FrameContext& frame_context() const { return frame; }

private:
    void run_event_loop();
    // How long the loop may wait for input: until a partial frame turns stale, else unbounded.
    int wait_limit_ms() const;
    // Sleeps WAKEUP_PAUSE unless a stop is requested first.
    void pause_after_wakeup();
    void handle_handshake(const uint8_t* frame_bytes, size_t length);
    void handle_device_msg(const uint8_t* frame_bytes, size_t length);
    void deal_with_wakeup(const std::string& text);
    // Writes every byte, waiting up to a second for the line to take them. Caller holds port_mutex.
    bool write_frame(const std::vector<uint8_t>& bytes);
    void close_port();

    // The kinds of dropped frame whose lines are held back when a noisy line repeats them by the
    // hundred a second.
    enum class Dropped { FRAMING, CHECKSUM, CONTENT, UNKNOWN_TYPE, COUNT };
    // Writes the line unless its kind has had ten in the last ten seconds; the count of those held
    // back goes out with the next one written. Thread of wakeup().
    template <typename... Args>
    void log_dropped(Dropped kind, spdlog::level::level_enum level, const std::string& format, Args&&... args);

    std::array<parlen::common::RepeatLimiter, static_cast<size_t>(Dropped::COUNT)> dropped_limiters{{
        {10, std::chrono::seconds(10)},
        {10, std::chrono::seconds(10)},
        {10, std::chrono::seconds(10)},
        {10, std::chrono::seconds(10)},
    }};

    AwakenCallback awaken_callback;
    int fd = -1;  // written by the loop thread under port_mutex; read by senders under it
    std::string device;
    std::atomic<bool> stop_requested{false};
    int stop_fd = -1;  // eventfd; readable once request_stop() has run
    FrameContext frame;
    int wakeup_pending = 0;
    uint16_t send_sequence = 0;  // guarded by port_mutex
    std::mutex port_mutex;
};

}  // namespace ombrix
