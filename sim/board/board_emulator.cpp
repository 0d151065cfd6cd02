/*
 * Plays the board's end of a serial line on a pseudo-terminal. Sends build a frame and go through
 * sendRaw or sendInParts to writeAll, which runs under write_mutex_. In the other direction a
 * reader thread gathers the host's bytes, cuts them into frames, shows each to the observer and
 * queues it for the waiting or taking callers. mutex_ guards the state both sides share and is
 * taken after write_mutex_ where both are needed. A line is replaced by ending the reader, closing
 * the descriptor and then opening a new pair.
 */
#include "board_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace parlen::sim {

namespace {

// Bounds the memory used when nobody takes the received frames; at the limit the oldest frame
// makes room for the newest.
constexpr size_t MAX_KEPT_FRAMES = 4096;
// Covers a whole writeAll call, however many partial writes it takes.
constexpr auto WRITE_DEADLINE = std::chrono::seconds(1);
constexpr auto HANDSHAKE_RETRY = std::chrono::milliseconds(300);
// Serves as the payload of both the handshake the board sends and the acknowledgement it expects
// back.
const std::vector<uint8_t> ACK_PAYLOAD = {0xA5, 0x00, 0x00, 0x00};

}  // namespace

BoardEmulator::BoardEmulator(std::string link_path) : link_path_(std::move(link_path)) {
    // The pipe is made once and outlives every reset(). If it fails, no line is opened and master_
    // stays -1, which isOpen() reports as false.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        std::perror("board: pipe");
        return;
    }
    openLine();
}

// Needs reader_ to be joined already, because assigning to a running std::thread ends the program.
// The state is stored before the reader starts, and the link is published last, so whoever follows
// it finds a raw line with a reader behind it.
bool BoardEmulator::openLine() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        std::perror("board: posix_openpt");
        return false;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof(name)) != 0) {
        std::perror("board: preparing the pseudo-terminal");
        ::close(master);
        return false;
    }
    // Raw from the start, so that nothing the board writes before the host configures the line is
    // echoed back or translated.
    termios line {};
    ::tcgetattr(master, &line);
    ::cfmakeraw(&line);
    ::tcsetattr(master, TCSANOW, &line);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_path_ = name;
        master_ = master;
        host_closed_ = false;
    }
    reader_ = std::thread(&BoardEmulator::readLoop, this, master);
    publishLink(name);
    return true;
}

void BoardEmulator::publishLink(const std::string& device) {
    if (link_path_.empty()) {
        return;
    }
    // A new link renamed over the old one: the path never vanishes in between, as with udev.
    const std::string fresh = link_path_ + ".new";
    ::unlink(fresh.c_str());
    // A failure is only printed: the line itself still works through devicePath().
    if (::symlink(device.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link_path_.c_str()) != 0) {
        std::perror(("board: linking " + link_path_ + " to " + device).c_str());
    }
}

void BoardEmulator::removeLink(const std::string& device) {
    if (link_path_.empty()) {
        return;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link_path_.c_str(), target, sizeof(target));
    // readlink() adds no terminating zero, so the string is built from the returned length. The
    // comparison leaves the path alone when it now points at another device.
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == device) {
        ::unlink(link_path_.c_str());
    }
}

BoardEmulator::~BoardEmulator() {
    // The reader polls the pipe, so it has to be joined before the pipe's ends are closed.
    hangup();
    for (int& end : wake_pipe_) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

bool BoardEmulator::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_ >= 0;
}

std::string BoardEmulator::devicePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_path_;
}

const std::string& BoardEmulator::linkPath() const {
    return link_path_;
}

bool BoardEmulator::hostClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_closed_;
}

void BoardEmulator::setFrameObserver(std::function<void(const HostFrame&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reader copies the observer before each call, so a call already under way may still
    // finish with the previous one.
    observer_ = std::move(observer);
}

bool BoardEmulator::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    return writeAll(bytes.data(), bytes.size());
}

bool BoardEmulator::sendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    return sendRaw(buildFrame(type, nextSequence(), payload));
}

bool BoardEmulator::sendWakeup(double angle, int beam) {
    return sendRaw(wakeupFrame(angle, beam, nextSequence()));
}

bool BoardEmulator::sendDeviceMessage(const std::string& text) {
    return sendFrame(DEVICE_MESSAGE, std::vector<uint8_t>(text.begin(), text.end()));
}

bool BoardEmulator::sendInParts(const std::vector<uint8_t>& bytes, size_t first_part, std::chrono::milliseconds gap) {
    // Keeps the second part's size from wrapping below zero: with 10 bytes and first_part 50, the
    // first write takes all 10 and the second takes none.
    first_part = std::min(first_part, bytes.size());
    // Held through the pause as well, so no other send can land between the two parts; a
    // concurrent hangup() waits for it too.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!writeAll(bytes.data(), first_part)) {
        return false;
    }
    std::this_thread::sleep_for(gap);
    return writeAll(bytes.data() + first_part, bytes.size() - first_part);
}

bool BoardEmulator::handshake(uint16_t sequence, std::chrono::milliseconds timeout) {
    if (!sendRaw(buildFrame(HANDSHAKE, sequence, ACK_PAYLOAD))) {
        return false;
    }
    const auto ack = waitForMatching(
        [sequence](const HostFrame& frame) { return frame.type == ACK && frame.sequence == sequence; }, timeout);
    // The wait matches only type and sequence; this comparison also covers length, payload and
    // checksum. A reply that differs is still removed from the queue.
    return ack.has_value() && ack->bytes == acknowledgementFor(sequence);
}

bool BoardEmulator::connect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each try has a new sequence number, so a late answer to an earlier try does not count.
        // If nothing answers, a timeout of 1000 ms gives waits of about 300, 300, 300 and 100 ms.
        if (handshake(nextSequence(), std::min<std::chrono::milliseconds>(HANDSHAKE_RETRY, left))) {
            return true;
        }
        // On a closed line handshake() fails without waiting, and the loop would otherwise spin
        // until the deadline.
        if (!isOpen()) {
            return false;
        }
    }
    return false;
}

std::optional<HostFrame> BoardEmulator::waitForFrame(uint8_t type, std::chrono::milliseconds timeout) {
    return waitForMatching([type](const HostFrame& frame) { return frame.type == type; }, timeout);
}

// The matcher runs with mutex_ held, so it must not call methods that lock it. Calling this from
// the frame observer would hold up the reader that delivers the frames.
std::optional<HostFrame> BoardEmulator::waitForMatching(const std::function<bool(const HostFrame&)>& matches,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<HostFrame> found;
    // The condition is tested before the first wait and again at the timeout, so frames that
    // arrived earlier count and a zero timeout is a plain look. The condition itself takes the
    // frame out, under the same lock that found it.
    received_signal_.wait_for(lock, timeout, [&] {
        const auto frame = std::find_if(received_.begin(), received_.end(), matches);
        if (frame == received_.end()) {
            return false;
        }
        found = std::move(*frame);
        received_.erase(frame);
        return true;
    });
    return found;
}

std::vector<HostFrame> BoardEmulator::takeFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostFrame> frames(std::make_move_iterator(received_.begin()), std::make_move_iterator(received_.end()));
    received_.clear();
    return frames;
}

void BoardEmulator::hangup() {
    // Comes before the close, so that the reader never polls or reads a descriptor number the
    // system may have given to something else. It also comes before the locks, since the reader
    // needs mutex_ to finish.
    stopReader();
    // Waits for a write in progress, which uses the descriptor without holding mutex_. The order,
    // write_mutex_ then mutex_, is the one the send path uses.
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (master_ < 0) {
        return;  // already away; the link may belong to another board by now
    }
    // Done while the line is still open: after the close, another pseudo-terminal could get the
    // same device name and the comparison would match its link.
    removeLink(device_path_);
    ::close(master_);
    master_ = -1;
}

bool BoardEmulator::reset(std::chrono::milliseconds downtime) {
    hangup();
    std::this_thread::sleep_for(downtime);
    return openLine();
}

uint16_t BoardEmulator::nextSequence() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wraps from 65535 to 0.
    return next_sequence_++;
}

std::vector<uint8_t> BoardEmulator::buildFrame(uint8_t type, uint16_t sequence, const std::vector<uint8_t>& payload) {
    // The length goes out low byte first: 300 bytes is 0x012C, sent as 2C 01.
    const auto length = static_cast<uint16_t>(payload.size());
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 8);
    for (const uint8_t byte : {HEADER, USER_ID, type, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(sequence & 0xFF), static_cast<uint8_t>(sequence >> 8)}) {
        frame.push_back(byte);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(checksum(frame, frame.size()));
    return frame;
}

std::string BoardEmulator::wakeupMessage(double angle, int beam) {
    // 30.0 is written as 30, while 30.5 stays a fraction. The limit keeps the conversion to
    // int64_t in range.
    const bool whole = std::isfinite(angle) && std::trunc(angle) == angle && std::fabs(angle) < 1e15;
    const nlohmann::json angle_value = whole ? nlohmann::json(static_cast<int64_t>(angle)) : nlohmann::json(angle);
    const nlohmann::json info = {{"ivw", {{"angle", angle_value}, {"beam", beam}}}};
    const nlohmann::json message = {
        {"type", "aiui_event"},
        {"content", {{"arg1", 0}, {"eventType", 4}, {"info", info.dump()}}},
    };
    return message.dump();
}

std::vector<uint8_t> BoardEmulator::wakeupFrame(double angle, int beam, uint16_t sequence) {
    const std::string text = wakeupMessage(angle, beam);
    return buildFrame(DEVICE_MESSAGE, sequence, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> BoardEmulator::acknowledgementFor(uint16_t sequence) {
    return buildFrame(ACK, sequence, ACK_PAYLOAD);
}

uint8_t BoardEmulator::checksum(const std::vector<uint8_t>& bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        sum += bytes[i];
    }
    // The acknowledgement for sequence 1 sums to 591 before its checksum; 591 % 256 is 79, so the
    // checksum is 177, or B1. The outer remainder turns 256 into 0 when the sum is a multiple of
    // 256.
    return static_cast<uint8_t>((256 - sum % 256) % 256);
}

std::string BoardEmulator::toHex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof(pair), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

void BoardEmulator::readLoop(int master) {
    std::vector<uint8_t> pending;
    for (;;) {
        pollfd watched[2] = {{wake_pipe_[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("board: poll");
            return;
        }
        // The stop byte is left in the pipe here; stopReader() takes it back after the join.
        if (watched[0].revents != 0) {
            return;
        }
        // Input is handled before the hang-up, so bytes the host wrote just before closing are
        // still collected.
        if ((watched[1].revents & POLLIN) != 0) {
            uint8_t chunk[512];
            const ssize_t count = ::read(master, chunk, sizeof(chunk));
            if (count > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    host_closed_ = false;
                }
                pending.insert(pending.end(), chunk, chunk + count);
                extractFrames(pending);
                continue;
            }
        }
        if ((watched[1].revents & (POLLHUP | POLLERR)) != 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                host_closed_ = true;
            }
            // Half a frame from the host that left must not be joined to the first bytes of the
            // next one.
            pending.clear();
            // No one has the device open; the line reports that at once on every poll, so look
            // again for a reopening host every few milliseconds rather than spin.
            pollfd stop = {wake_pipe_[0], POLLIN, 0};
            if (::poll(&stop, 1, 20) > 0) {
                return;
            }
        }
    }
}

// Takes the complete frames off the front of pending and leaves a partial one for the next chunk.
// Bytes before a header are discarded.
void BoardEmulator::extractFrames(std::vector<uint8_t>& pending) {
    size_t start = 0;
    for (;;) {
        while (start < pending.size() && pending[start] != HEADER) {
            ++start;
        }
        // Seven bytes reach from the header to the end of the sequence, enough to read the length.
        // With no header found, start equals the size and everything is erased below.
        if (pending.size() - start < 7) {
            break;
        }
        const uint8_t* head = pending.data() + start;
        const size_t length = static_cast<size_t>(head[3]) | static_cast<size_t>(head[4]) << 8;
        if (head[1] != USER_ID || length > MAX_DATA_LENGTH) {
            // This header byte was not the start of a frame. Only one byte is skipped, since a
            // real header may follow within the bytes just examined.
            ++start;
            continue;
        }
        if (pending.size() - start < length + 8) {
            break;
        }
        HostFrame frame;
        frame.bytes.assign(head, head + length + 8);
        frame.type = head[2];
        frame.sequence = static_cast<uint16_t>(head[5] | head[6] << 8);
        frame.payload.assign(head + 7, head + 7 + length);
        // A wrong checksum is recorded, not rejected, so a test can look at the bad frame.
        frame.checksum_ok = checksum(frame.bytes, length + 7) == frame.bytes.back();
        start += length + 8;

        std::function<void(const HostFrame&)> observer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied so that the observer runs without mutex_ and may send through the emulator.
            // It sees the frame before the frame is queued for the waiting callers.
            observer = observer_;
        }
        if (observer) {
            observer(frame);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.size() == MAX_KEPT_FRAMES) {
                received_.pop_front();
            }
            received_.push_back(std::move(frame));
        }
        // Wakes all waiters, because each may be looking for a different frame.
        received_signal_.notify_all();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
}

// The caller holds write_mutex_, which keeps hangup() from closing the copied descriptor during
// the write. mutex_ is released first, so the reader can go on storing frames while a write waits.
// On false, part of the bytes may already have gone out.
bool BoardEmulator::writeAll(const uint8_t* bytes, size_t count) {
    int master = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        master = master_;
    }
    if (master < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + WRITE_DEADLINE;
    size_t sent = 0;
    while (sent < count) {
        const ssize_t written = ::write(master, bytes + sent, count - sent);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd writable = {master, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()));
    }
    return true;
}

// Must not run on the reader thread, which cannot join itself; the frame observer therefore cannot
// call hangup() or reset().
void BoardEmulator::stopReader() {
    if (!reader_.joinable()) {
        return;
    }
    const char stop = 1;
    ssize_t written = 0;
    do {
        written = ::write(wake_pipe_[1], &stop, 1);
    } while (written < 0 && errno == EINTR);
    reader_.join();
    // Taken back, so that a reader started later by reset() does not end at once.
    char taken = 0;
    ssize_t count = 0;
    do {
        count = ::read(wake_pipe_[0], &taken, 1);
    } while (count < 0 && errno == EINTR);
}

}  // namespace parlen::sim
