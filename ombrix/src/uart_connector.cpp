/*
 * Opens the board's serial device, reads it with poll() and assembles the bytes into checksummed
 * frames. wakeup() runs the whole path on its caller's thread: run_event_loop() hands each chunk
 * to parse_bytes(), a finished frame is dispatched by type, and a wake-up report reaches the
 * callback before the next read. Other threads may send text or request a stop. port_mutex guards
 * the descriptor and the writes against them, while an eventfd wakes the loop out of its waits.
 * Parser state outlives a single read, so a frame may arrive in several pieces.
 */
#include "uart_connector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log_excerpt.h"
#include "log_utils.h"

namespace ombrix {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The size of one read, not a limit on frames: a longer frame is carried on in the parser state by
// the next read.
constexpr size_t READ_CHUNK = 256;
constexpr auto WAKEUP_PAUSE = std::chrono::seconds(1);
// Bounds how long a sender waits on a full output queue. port_mutex is held during that wait, so
// other senders and close_port() can be held up as long.
constexpr auto WRITE_DEADLINE = std::chrono::seconds(1);
// Used in both directions: a handshake must carry these four bytes to be acknowledged, and the ACK
// carries them back.
constexpr uint8_t ACK_PAYLOAD[4] = {0xA5, 0x00, 0x00, 0x00};

std::string error_text(int error_number) {
    return std::error_code(error_number, std::generic_category()).message();
}

[[noreturn]] void refuse_out_of_range(const char* name) {
    throw std::out_of_range(std::string(name) + " is outside the range of int");
}

// Reads a JSON number as int. A value outside int's range, whole or fractional, is refused:
// the library's own conversion would wrap it (3000000000 becoming a negative beam) or be
// undefined.
int read_int(const nlohmann::json& value, const char* name) {
    // The unsigned test has to come first, because the library's is_number_integer() is also true
    // for unsigned values, and one above the int64_t range would change sign in the branch below.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(INT_MAX)) {
            refuse_out_of_range(name);
        }
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < INT_MIN || number > INT_MAX) {
            refuse_out_of_range(name);
        }
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. Fractions within the range are cut toward zero: 2.9 gives 2 and -2.9 gives
        // -2.
        if (!(number >= static_cast<double>(INT_MIN) && number <= static_cast<double>(INT_MAX))) {
            refuse_out_of_range(name);
        }
        return static_cast<int>(number);
    }
    return value.get<int>();  // not a number: the library's type error
}

// termios takes its own constants rather than plain numbers. A speed that is not listed falls back
// to 9600 without an error.
speed_t baud_rate(int speed) {
    switch (speed) {
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 115200: return B115200;
        case 460800: return B460800;
        case 921600:
            std::cout << "B921600" << std::endl;
            return B921600;
        default: return B9600;
    }
}

}  // namespace

// Makes the parser look for a header byte again. The buffer's old bytes may stay, since length
// restarts at 0 and they are overwritten before they are read; last_byte_time has no meaning in
// state 0.
void UartConnector::FrameContext::reset() {
    state = 0;
    length = 0;
    data_length = 0;
    sequence = 0;
}

bool UartConnector::FrameContext::is_timeout() const {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - last_byte_time) > FRAME_TIMEOUT;
}

std::chrono::milliseconds UartConnector::FrameContext::time_until_timeout() const {
    // is_timeout() counts whole milliseconds, so it holds from one millisecond past the limit.
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - last_byte_time);
    // Without the extra millisecond, poll() could wake exactly at the limit, find the frame not
    // yet stale and spin with a zero wait. With 30 ms elapsed the result is the limit minus 29 ms.
    // The floor of 0 matters because poll() takes a negative timeout as "wait for ever".
    return std::max(FRAME_TIMEOUT + milliseconds(1) - elapsed, milliseconds(0));
}

// The port stays closed until wakeup(). The stop descriptor is made here so that request_stop()
// can already be called before the loop starts; if eventfd() fails it is -1, which the other
// methods check for.
UartConnector::UartConnector(std::string device_path, AwakenCallback callback)
    : awaken_callback(std::move(callback)), device(std::move(device_path)),
      stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The connector owns both descriptors. The loop must have ended by now, which init_ombrix()
// ensures by holding a shared pointer while wakeup() runs.
UartConnector::~UartConnector() {
    close_port();
    if (stop_fd >= 0) {
        ::close(stop_fd);
    }
}

int UartConnector::open_port(const std::string& path) {
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open() from waiting for a carrier signal and makes a write to a full queue return EAGAIN,
    // which write_frame() turns into a bounded wait.
    const int opened = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (opened < 0) {
        logF->error("Can't Open Serial Port, error_code = {}", opened);
        return opened;
    }
    if (::isatty(STDIN_FILENO) == 0) {
        logF->error("standard input is not a terminal device");
    }
    logF->info("open port {} success", path);
    return opened;
}

int UartConnector::set_opt(int port, int speed, int bits, unsigned char parity, int stop) {
    // The current settings are read to find out whether the port is a terminal at all; none of
    // them is carried over into the new ones.
    termios current {};
    if (::tcgetattr(port, &current) != 0) {
        std::perror("SetupSerial 1");
        return -1;
    }
    termios settings {};  // all flags clear: raw, no echo, no signals, no flow control
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~CSIZE;
    if (bits == 7) {
        settings.c_cflag |= CS7;
    } else if (bits == 8) {
        settings.c_cflag |= CS8;
    }
    // Both parity modes set ISTRIP, which clears the top bit of every received byte: 0xA5 would
    // arrive as 0x25. The binary frames handled here therefore need 'N' with 8 data bits.
    switch (parity) {
        case 'O':
            settings.c_cflag |= PARENB | PARODD;
            settings.c_iflag |= INPCK | ISTRIP;
            break;
        case 'E':
            settings.c_iflag |= INPCK | ISTRIP;
            settings.c_cflag |= PARENB;
            settings.c_cflag &= ~PARODD;
            break;
        case 'N':
            settings.c_cflag &= ~PARENB;
            break;
        default:
            break;
    }
    const speed_t rate = baud_rate(speed);
    ::cfsetispeed(&settings, rate);
    ::cfsetospeed(&settings, rate);
    if (stop == 1) {
        settings.c_cflag &= ~CSTOPB;
    } else if (stop == 2) {
        settings.c_cflag |= CSTOPB;
    }
    // With both at 0, read() returns at once with whatever has arrived, and with 0 when there is
    // nothing. The event loop takes 0 as end of file, so it must read only after poll() has
    // reported the port.
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VMIN] = 0;
    ::tcflush(port, TCIFLUSH);
    if (::tcsetattr(port, TCSANOW, &settings) != 0) {
        std::perror("com set error");
        return -1;
    }
    logF->info("set_opt() success");
    return 0;
}

// Serves the port until the link ends, then closes it. Failures are logged rather than thrown, and
// a std::exception that escapes the loop also leads to close_port().
void UartConnector::wakeup() {
    try {
        if (stop_fd < 0) {
            // Without it the loop could not be ended from outside; the caller may try again.
            logF->error("Can't serve {}: no stop descriptor (eventfd failed)", device);
            return;
        }
        // A stop requested before the port is opened is honoured here. Nothing in this code clears
        // the flag, so a stopped connector stays stopped and serving again takes a new one.
        if (stop_requested.load()) {
            return;
        }
        const int opened = open_port(device);
        if (opened < 0) {
            logF->error("open port {} failed", device);
            return;
        }
        {
            // send_str() on another thread may be testing fd at this moment. The loop itself reads
            // fd without the lock, since the opening and closing around it happen on its own
            // thread.
            std::lock_guard<std::mutex> lock(port_mutex);
            fd = opened;
        }
        set_opt(fd, 115200, 8, 'N', 1);
        ::tcflush(fd, TCIOFLUSH);
        // Starts without a partial frame, in step with the flush above, which discards bytes
        // queued before the port was configured.
        frame.reset();
        frame.last_byte_time = steady_clock::now();
        logF->info("Starting UART event loop with poll()");
        run_event_loop();
        logF->info("Exiting UART event loop");
        close_port();
    } catch (const std::exception& e) {
        logF->error("Exception in wakeup(): {}", e.what());
        close_port();
    }
}

// Logs a dropped frame through the limiter of its kind, so that a noisy line cannot flood the log.
// When lines were held back before this one, a summary of them is written first.
template <typename... Args>
void UartConnector::log_dropped(Dropped kind, spdlog::level::level_enum level, const std::string& format,
                                Args&&... args) {
    const auto verdict = dropped_limiters[static_cast<size_t>(kind)].admit();
    if (!verdict.write) {
        return;
    }
    if (verdict.held_back > 0) {
        // Indexed by the numeric value of Dropped, so the texts must keep the order of its
        // enumerators.
        static constexpr const char* KIND_NAMES[] = {"board frames dropped by framing",
                                                     "board frames with a bad checksum",
                                                     "board messages that could not be read",
                                                     "board frames of an unknown type"};
        const char* name = KIND_NAMES[static_cast<size_t>(kind)];
        // The summary is passed as an argument, not as the format, so that braces in it would not
        // be read as placeholders.
        logF->log(level, "{}", parlen::common::RepeatLimiter::summaryLine(name, verdict));
    }
    logF->log(level, format, std::forward<Args>(args)...);
}

void UartConnector::run_event_loop() {
    while (!stop_requested.load()) {
        // Checked at the top of each round, so a poll() that ran into its timeout comes back here
        // and the unfinished frame is dropped. Otherwise the next frame's bytes would be taken as
        // the rest of the old one.
        if (frame.state != 0 && frame.is_timeout()) {
            log_dropped(Dropped::FRAMING, spdlog::level::warn,
                        "Frame timeout detected, resetting parser. State was at position {}", frame.state);
            frame.reset();
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(watched, 2, wait_limit_ms());
        if (ready < 0) {
            const int error_number = errno;
            if (error_number == EINTR) {
                continue;
            }
            logF->error("poll() error: {} (errno={})", error_text(error_number), error_number);
            return;
        }
        // The eventfd is never drained, so it stays readable and every later wait on it returns at
        // once as well. The stop takes precedence over bytes that are ready on the port.
        if (watched[1].revents != 0) {
            continue;  // request_stop(): the loop condition ends the loop
        }
        if ((watched[0].revents & POLLNVAL) != 0) {
            logF->error("poll() error: {} (errno={})", error_text(EBADF), EBADF);
            return;
        }
        // A hang-up or line error is also read, so that it ends the loop as end of file or error.
        if (ready == 0 || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        uint8_t chunk[READ_CHUNK];
        const ssize_t count = ::read(fd, chunk, sizeof(chunk));
        if (count > 0) {
            parse_bytes(chunk, static_cast<size_t>(count));
            // Tested once per chunk, after all its bytes are parsed, so several wake-ups in one
            // chunk call the callback each time but cause a single pause. Bytes arriving meanwhile
            // wait in the driver.
            if (wakeup_pending != 0) {
                pause_after_wakeup();
                wakeup_pending = 0;
                // The pause is the host's own; the rest of a frame cut by the read size is still
                // waiting in the driver and must not count as stale.
                frame.last_byte_time = steady_clock::now();
            }
        } else if (count == 0) {
            logF->error("Serial port closed (EOF)");
            return;
        } else {
            // errno is saved first because the logging calls may change it.
            const int error_number = errno;
            if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
                continue;
            }
            logF->error("Read error: {} (errno={})", error_text(error_number), error_number);
            return;
        }
    }
}

// Gives poll() its timeout: -1, no limit, while no frame is begun, otherwise the time until the
// unfinished frame becomes stale.
int UartConnector::wait_limit_ms() const {
    if (frame.state == 0) {
        return -1;
    }
    return static_cast<int>(frame.time_until_timeout().count());
}

void UartConnector::pause_after_wakeup() {
    const auto until = steady_clock::now() + WAKEUP_PAUSE;
    while (!stop_requested.load()) {
        // Rounded up, because a remainder of 0.4 ms cut down to 0 would end the pause early. The
        // wait is on the stop descriptor alone, so a stop cuts it short but serial input does not.
        const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd stop = {stop_fd, POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(left.count()));  // an EINTR goes round again
    }
}

void UartConnector::request_stop() {
    // The flag must be set before the write: the loop may wake as soon as the eventfd is readable
    // and decides by the flag whether to end.
    stop_requested.store(true);
    if (stop_fd >= 0) {
        const uint64_t one = 1;
        ssize_t written = 0;
        do {
            written = ::write(stop_fd, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
    }
}

// Takes one byte per step; the state names the field expected next: 0 header, 1 user ID, 2 type, 3
// and 4 length, 5 and 6 sequence, 7 data, 8 checksum. Both numbers come low byte first. The stop
// flag is tested before each byte, so a stop requested from the callback leaves the rest of the
// chunk unparsed.
void UartConnector::parse_bytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count && !stop_requested.load(std::memory_order_relaxed); ++i) {
        const uint8_t byte = bytes[i];
        frame.last_byte_time = steady_clock::now();
        switch (frame.state) {
            case 0:
                if (byte == FRAME_HEADER) {
                    frame.buffer[0] = byte;
                    frame.length = 1;
                    frame.state = 1;
                }
                break;
            case 1:
                if (byte == USER_ID) {
                    frame.buffer[frame.length++] = byte;
                    frame.state = 2;
                } else {
                    log_dropped(Dropped::FRAMING, spdlog::level::warn, "Invalid USER_ID: 0x{:02X}, expected 0x{:02X}",
                                byte, USER_ID);
                    frame.reset();
                }
                break;
            case 2:
            case 3:
            case 5:
                frame.buffer[frame.length++] = byte;
                ++frame.state;
                break;
            case 4:
                frame.buffer[frame.length++] = byte;
                frame.data_length = bytes_to_uint16(frame.buffer[3], byte);
                // The check comes before any data byte is stored, so an announced length cannot
                // drive the writes in state 7 past what the limit allows.
                if (frame.data_length > MAX_DATA_LENGTH) {
                    log_dropped(Dropped::FRAMING, spdlog::level::err, "Frame length too large: {}",
                                frame.data_length);
                    frame.reset();
                } else {
                    frame.state = 5;
                }
                break;
            case 6:
                frame.buffer[frame.length++] = byte;
                frame.sequence = bytes_to_uint16(frame.buffer[5], byte);
                // An empty frame skips state 7, which would otherwise store the checksum as data.
                frame.state = frame.data_length == 0 ? 8 : 7;
                break;
            case 7:
                frame.buffer[frame.length++] = byte;
                // Seven bytes precede the data, so with a data_length of 4 the state changes once
                // length reaches 11, and the twelfth byte is the checksum.
                if (frame.length >= frame.data_length + 7) {
                    frame.state = 8;
                }
                break;
            case 8:
                frame.buffer[frame.length++] = byte;
                process_complete_frame(frame.buffer.data(), frame.length);
                frame.reset();
                break;
            default:
                frame.reset();
                break;
        }
    }
}

// Expects a frame completed by parse_bytes(), which has at least 8 bytes: seven before the data
// and the checksum. The handshake and device handlers verify the checksum themselves before they
// act.
void UartConnector::process_complete_frame(const uint8_t* frame_bytes, size_t length) {
    const uint8_t msg_type = frame_bytes[2];
    switch (msg_type) {
        case MSG_HANDSHAKE:
            handle_handshake(frame_bytes, length);
            break;
        case MSG_DEVICE:
            handle_device_msg(frame_bytes, length);
            break;
        case MSG_CONTROLLER:
            logF->error("Received controller msg: {}", buffer_to_hex_string(frame_bytes, length));
            break;
        case MSG_ACK:
            logF->info("Received ACK msg: {}", buffer_to_hex_string(frame_bytes, length));
            break;
        default:
            log_dropped(Dropped::UNKNOWN_TYPE, spdlog::level::warn, "Received Unknown msg_type: 0x{:02X}, msg: {}",
                        msg_type, parlen::common::excerpt(buffer_to_hex_string(frame_bytes, length)));
            break;
    }
}

void UartConnector::handle_handshake(const uint8_t* frame_bytes, size_t length) {
    if (calculate_checksum(frame_bytes, length - 1) != frame_bytes[length - 1]) {
        log_dropped(Dropped::CHECKSUM, spdlog::level::err, "checksum failed for handshake!");
        return;
    }
    if (logF->enabled(spdlog::level::debug)) {
        logF->debug("Received handshake msg: {}", buffer_to_hex_string(frame_bytes, length));
    }
    // The length test ensures that bytes 7 to 10 exist before they are compared. The ACK repeats
    // the handshake's own sequence bytes rather than using send_sequence.
    if (length > 10 && std::equal(std::begin(ACK_PAYLOAD), std::end(ACK_PAYLOAD), frame_bytes + 7)) {
        send_ACK(frame_bytes[5], frame_bytes[6]);
    }
}

void UartConnector::handle_device_msg(const uint8_t* frame_bytes, size_t length) {
    // Eight bytes are a frame without data. Anything longer has its text between byte 7 and the
    // checksum, so a frame of 20 bytes carries 12 bytes of text.
    if (length <= 8) {
        log_dropped(Dropped::CONTENT, spdlog::level::err, "ERROR in frame_length <= 8, has no str_msg");
        log_dropped(Dropped::CONTENT, spdlog::level::err, "ERROR RAW msg = [{}]",
                    buffer_to_hex_string(frame_bytes, length));
        return;
    }
    const std::string text(reinterpret_cast<const char*>(frame_bytes + 7), length - 8);
    if (calculate_checksum(frame_bytes, length - 1) != frame_bytes[length - 1]) {
        log_dropped(Dropped::CHECKSUM, spdlog::level::err, "checksum failed! ignore array_mic msg {}",
                    parlen::common::excerpt(text));
        return;
    }
    logF->info("Received device msg: {}", parlen::common::excerpt(text));
    // Malformed JSON, missing fields, wrong types and standard exceptions thrown by the callback
    // all end here, so one bad message does not end the event loop.
    try {
        deal_with_wakeup(text);
    } catch (const std::exception& e) {
        log_dropped(Dropped::CONTENT, spdlog::level::err, "deal with array_mic msg failed: {}",
                    parlen::common::excerpt(e.what()));
    }
}

void UartConnector::deal_with_wakeup(const std::string& text) {
    const nlohmann::json message = nlohmann::json::parse(text);
    if (!message.contains("type")) {
        logF->info("deal with other array_mic msg: {}", parlen::common::excerpt(text));
        return;
    }
    if (message.at("type").get<std::string>() != "aiui_event") {
        return;
    }
    const nlohmann::json& content = message.at("content");
    // The two results are not used, but the calls still matter: a missing or unreadable arg1 or
    // eventType throws, and the wake-up is then not reported.
    read_int(content.at("arg1"), "arg1");
    read_int(content.at("eventType"), "eventType");
    // The info field is a string that itself holds JSON, hence the second parse.
    const nlohmann::json info = nlohmann::json::parse(content.at("info").get<std::string>());
    const nlohmann::json& ivw = info.at("ivw");
    const double angle = ivw.at("angle").get<double>();
    const int beam = read_int(ivw.at("beam"), "beam");

    logF->info("Detected wakeup - angle: {}, beam: {}", angle, beam);
    // Set before the callback runs, so the loop pauses even if the callback throws.
    wakeup_pending = 1;
    logF->info("!!!!!! check mate !!!!!!");
    if (awaken_callback) {
        awaken_callback(angle, beam);
    } else {
        logF->warn("no awaken_callback inited");
    }
}

bool UartConnector::send_str(const std::string& text) {
    // Held until the whole frame is written, so that frames from different threads and ACKs from
    // the loop do not mix on the line. The loop does not hold it while it runs the callback, so
    // the callback may send.
    std::lock_guard<std::mutex> lock(port_mutex);
    if (fd < 0) {
        logF->error("Serial port not opend");
        return false;
    }
    if (text.size() > MAX_DATA_LENGTH) {
        // The board drops a frame announcing more than it accepts; reporting success would lie.
        logF->error("Failed to send str: {}, text of {} bytes exceeds the {}-byte frame limit", text, text.size(),
                    MAX_DATA_LENGTH);
        return false;
    }
    // The number is used up even when the write fails.
    ++send_sequence;
    if (!write_frame(build_frame(text, send_sequence))) {
        logF->error("Failed to send str: {}, write data error with {}", text, -1);
        return false;
    }
    return true;
}

bool UartConnector::send_ACK(uint8_t sequence_low, uint8_t sequence_high) {
    std::vector<uint8_t> ack = {FRAME_HEADER, USER_ID, MSG_ACK, 0x04, 0x00, sequence_low, sequence_high};
    ack.insert(ack.end(), std::begin(ACK_PAYLOAD), std::end(ACK_PAYLOAD));
    ack.push_back(calculate_checksum(ack.data(), ack.size()));
    if (logF->enabled(spdlog::level::debug)) {
        logF->debug("send_ACK: {}", buffer_to_hex_string(ack.data(), ack.size()));
    }
    std::lock_guard<std::mutex> lock(port_mutex);
    if (fd < 0 || !write_frame(ack)) {
        // Without an open port no write was tried and errno would be left over from something
        // else, so EBADF is reported. Otherwise errno comes from write_frame(), which sets it on
        // its deadline as well.
        const int error_number = fd < 0 ? EBADF : errno;
        logF->error("Failed to send ACK, write error: {} (errno={})", error_text(error_number), error_number);
        return false;
    }
    return true;
}

// Writes the whole frame, going on after partial writes until the deadline. The caller must hold
// port_mutex and have checked fd. On false, errno tells why, and the first part of the frame may
// already have been sent.
bool UartConnector::write_frame(const std::vector<uint8_t>& bytes) {
    const auto deadline = steady_clock::now() + WRITE_DEADLINE;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // The line's output queue is full: wait until it drains a little, but not for ever.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        pollfd writable = {fd, POLLOUT, 0};
        // Microseconds are rounded up to milliseconds: 400 left become a wait of 1 ms, where 0
        // would make the loop spin until the deadline.
        if (::poll(&writable, 1, static_cast<int>((left.count() + 999) / 1000)) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// May be called repeatedly. Setting fd to -1 under the lock makes later sends fail cleanly instead
// of writing to a descriptor number the system may have given to another file.
void UartConnector::close_port() {
    std::lock_guard<std::mutex> lock(port_mutex);
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The payload must fit the 16-bit length field, which send_str() ensures with its size check. The
// length goes out low byte first: 300 bytes are sent as 0x2C, 0x01, in a frame of 308 bytes.
std::vector<uint8_t> UartConnector::build_frame(const std::string& payload, uint16_t sequence) {
    std::vector<uint8_t> bytes;
    bytes.reserve(payload.size() + 8);
    const auto size = static_cast<uint16_t>(payload.size());
    bytes.push_back(FRAME_HEADER);
    bytes.push_back(USER_ID);
    bytes.push_back(MSG_CONTROLLER);
    bytes.push_back(static_cast<uint8_t>(size & 0xFF));
    bytes.push_back(static_cast<uint8_t>(size >> 8));
    bytes.push_back(static_cast<uint8_t>(sequence & 0xFF));
    bytes.push_back(static_cast<uint8_t>(sequence >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.push_back(calculate_checksum(bytes.data(), bytes.size()));
    logF->info("build_frame: {}", buffer_to_hex_string(bytes.data(), bytes.size()));
    return bytes;
}

// The two's complement of the byte sum, so that a whole frame including its checksum adds up to 0
// modulo 256. A sum of 0x2A5 is kept as 0xA5 and gives 0x5B; a sum of 0 gives 0.
uint8_t UartConnector::calculate_checksum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return static_cast<uint8_t>(0x100 - sum);
}

// The inverse of the split in build_frame(): 0x2C and 0x01 give 300.
uint16_t UartConnector::bytes_to_uint16(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(high << 8 | low);
}

// Three characters per byte, including a space after the last one: the bytes 0xA5 and 0x04 become
// "A5 04 ".
std::string UartConnector::buffer_to_hex_string(const uint8_t* bytes, size_t count) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        hex.push_back(DIGITS[bytes[i] >> 4]);
        hex.push_back(DIGITS[bytes[i] & 0x0F]);
        hex.push_back(' ');
    }
    return hex;
}

}  // namespace ombrix
