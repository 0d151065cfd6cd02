#pragma once

// The microphone-array board's side of the serial line, on a pseudo-terminal. The host opens
// devicePath() as its serial device; the emulator sends the board's frames and collects the
// frames the host writes back. Used in process by tests and wrapped by the parlen-board program.
//
// Like a real board behind a udev link (/dev/serial/by-id/...), the emulator can publish its
// line under a fixed path: a symbolic link that it points at its current pseudo-terminal, moves
// to a new one when the board comes back from reset(), and removes while the board is away.
//
// Threads: one reader thread per line, owned and joined by the emulator, collects the host's
// frames and runs the frame observer. Every other operation may be called from any thread;
// hangup() and reset() from one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parlen::sim {

// One frame the host wrote, as the board reassembled it.
struct HostFrame {
    uint8_t type = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> bytes;  // the whole frame, header to checksum
    bool checksum_ok = false;
};

class BoardEmulator {
public:
    static constexpr uint8_t HEADER = 0xA5;
    static constexpr uint8_t USER_ID = 0x01;
    static constexpr uint8_t HANDSHAKE = 0x01;
    static constexpr uint8_t DEVICE_MESSAGE = 0x04;
    static constexpr uint8_t CONTROLLER_MESSAGE = 0x05;
    static constexpr uint8_t ACK = 0xFF;
    static constexpr size_t MAX_DATA_LENGTH = 1016;

    // Opens the pseudo-terminal pair (raw line) and starts the reader. Check isOpen(). With a
    // link path, that path is made a symbolic link to the line (replacing whatever was there).
    explicit BoardEmulator(std::string link_path = {});
    // Stops and joins the reader, then closes the line (the host sees a hang-up) and removes the
    // link.
    ~BoardEmulator();

    BoardEmulator(const BoardEmulator&) = delete;
    BoardEmulator& operator=(const BoardEmulator&) = delete;

    bool isOpen() const;
    // The device node of the current line, for example "/dev/pts/3"; changes with reset().
    std::string devicePath() const;
    // The fixed path the line is published under; empty when none was given.
    const std::string& linkPath() const;
    // True after the host closed a device it had open (the line reports a hang-up); false again
    // once the host writes to a reopened device.
    bool hostClosed() const;

    // Runs on the reader thread for every frame the host writes; set it before traffic starts.
    void setFrameObserver(std::function<void(const HostFrame&)> observer);

    // Each send writes its bytes in one write call unless said otherwise; false when the line is
    // closed or would not take the bytes within a second.
    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool sendFrame(uint8_t type, const std::vector<uint8_t>& payload);
    bool sendWakeup(double angle, int beam);
    bool sendDeviceMessage(const std::string& text);
    // Writes the first first_part bytes, waits gap, then writes the rest.
    bool sendInParts(const std::vector<uint8_t>& bytes, size_t first_part, std::chrono::milliseconds gap);

    // Sends a handshake with this sequence number and waits for the acknowledgement that echoes
    // it; true only when the reply is byte for byte the acknowledgement the protocol prescribes.
    bool handshake(uint16_t sequence, std::chrono::milliseconds timeout);
    // Handshakes until the host answers: the host has the device open and its loop is reading.
    // Needed before other traffic, as the host discards pending input when it opens the line.
    bool connect(std::chrono::milliseconds timeout);

    // Removes and returns the oldest received frame of this type, waiting up to timeout.
    std::optional<HostFrame> waitForFrame(uint8_t type, std::chrono::milliseconds timeout);
    // Removes and returns every frame received so far.
    std::vector<HostFrame> takeFrames();

    // Closes the board's end of the line: the host reads end of file. Sends fail afterwards.
    // The link, while it still points at this line, is removed, as udev does for an unplugged
    // board: another emulator may take the path afterwards.
    void hangup();
    // A board reset or a loose cable: hangs up, stays away for downtime, then comes back on a
    // new pseudo-terminal (a new device node, as after re-enumeration) behind the same link.
    // Frames received and not taken are kept. False when no new line could be opened.
    bool reset(std::chrono::milliseconds downtime);

    // The next sequence number the emulator will put in a frame of its own.
    uint16_t nextSequence();

    // Frame building, board side.
    static std::vector<uint8_t> buildFrame(uint8_t type, uint16_t sequence, const std::vector<uint8_t>& payload);
    // The board's wake-up event message: "aiui_event" with ivw.angle and ivw.beam inside the
    // text of content.info. An angle without a fraction is written as an integer.
    static std::string wakeupMessage(double angle, int beam);
    static std::vector<uint8_t> wakeupFrame(double angle, int beam, uint16_t sequence);
    static std::vector<uint8_t> acknowledgementFor(uint16_t sequence);
    static uint8_t checksum(const std::vector<uint8_t>& bytes, size_t count);
    static std::string toHex(const std::vector<uint8_t>& bytes);

private:
    std::optional<HostFrame> waitForMatching(const std::function<bool(const HostFrame&)>& matches,
                                             std::chrono::milliseconds timeout);
    bool openLine();  // a new pseudo-terminal, its reader and its link
    void publishLink(const std::string& device);
    void removeLink(const std::string& device);
    void readLoop(int master);  // on reader_
    void extractFrames(std::vector<uint8_t>& pending);
    bool writeAll(const uint8_t* bytes, size_t count);
    void stopReader();

    int wake_pipe_[2] = {-1, -1};  // ends the reader's poll
    const std::string link_path_;

    mutable std::mutex mutex_;  // guards everything below except the reader
    int master_ = -1;  // replaced only while no reader runs (hangup, reset)
    std::string device_path_;
    std::condition_variable received_signal_;
    std::deque<HostFrame> received_;
    std::function<void(const HostFrame&)> observer_;
    bool host_closed_ = false;
    uint16_t next_sequence_ = 1;

    std::mutex write_mutex_;  // one write sequence at a time, so parts of frames never interleave
    std::thread reader_;
};

}  // namespace parlen::sim
