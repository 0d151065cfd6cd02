// parlen-board: the microphone-array board on a pseudo-terminal, driven by one command per line
// on standard input. The first line of output is "device: PATH"; hand that path to the service
// as OMBRIX_DEVICE. It is the pseudo-terminal ("/dev/pts/N"), or with --link LINK the symbolic
// link LINK that follows the board across resets. The commands are listed in README.md and by
// "help".

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board_emulator.h"

namespace {

using parlen::sim::BoardEmulator;
using parlen::sim::HostFrame;
using std::chrono::milliseconds;

// Printed unchanged by "help". The defaults named here are repeated as literals in run() (10000,
// 2000, 1017, 100, 2500), so change both together. A closing parenthesis directly followed by a
// double quote inside the text would end the raw string early.
constexpr const char* HELP = R"(commands:
  connect [TIMEOUT_MS]          handshake until the host answers (default 10000)
  handshake [SEQ]               one handshake; waits 2 s for the acknowledgement and checks it
  wake ANGLE BEAM               wake-up event message
  burst ANGLE BEAM [ANGLE BEAM]...  several wake-up messages in one write
  device TEXT                   device message with TEXT as payload (any JSON, or none)
  controller TEXT               controller-message frame sent to the host
  ack SEQ                       acknowledgement frame sent to the host
  raw HEX...                    raw bytes, e.g. raw A5 01 04 00 00 01 00 55
  corrupt ANGLE BEAM            wake-up message with a wrong checksum
  baduser ANGLE BEAM            wake-up message with USER_ID 02
  oversize [N]                  a frame announcing N payload bytes (default 1017)
  split ANGLE BEAM [GAP_MS]     wake-up message in two writes GAP_MS apart (default 100)
  stale ANGLE BEAM [GAP_MS]     the same with a gap that makes the host drop it (default 2500)
  sleep MS                      wait before the next command
  hangup                        close the board's end of the line (and remove --link's link)
  reset [DOWN_MS]               hang up, stay away DOWN_MS (default 2000), come back on a new
                                pseudo-terminal behind the same --link path
  quit                          end (also at end of input))";

// Guards std::cout: run() prints from the main thread and the frame observer from the emulator's
// reader thread, and without the lock their lines could mix.
std::mutex output_mutex;

// Prints one whole line under the lock. std::endl flushes it, so a script reading through a pipe
// gets the line at once instead of when the buffer fills.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::cout << line << std::endl;
}

// Builds the output line for one frame from the host without printing it, so that say() holds the
// lock only for the write. The payload is shown as text only for a controller message; the hex of
// the whole frame follows in each case, also when the checksum is bad.
std::string describe(const HostFrame& frame) {
    std::ostringstream line;
    line << "received ";
    switch (frame.type) {
        case BoardEmulator::ACK: line << "ACK"; break;
        case BoardEmulator::CONTROLLER_MESSAGE:
            line << "text \"" << std::string(frame.payload.begin(), frame.payload.end()) << "\"";
            break;
        default: line << "frame type " << BoardEmulator::toHex({frame.type}); break;
    }
    line << " seq=" << frame.sequence << (frame.checksum_ok ? "" : " (bad checksum)") << ": "
         << BoardEmulator::toHex(frame.bytes);
    return line.str();
}

// Succeeds only when strtod consumed the whole word: "30.5" passes, "30deg" stops at the "d" and
// fails. The empty check is needed because strtod on "" leaves end at the terminating zero, which
// would look like success.
bool parseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0';
}

// Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. The bounds are
// inclusive. value is overwritten even on failure, so callers may use it only after a true result.
bool parseInteger(const std::string& text, long& value, long minimum, long maximum) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return !text.empty() && end != nullptr && *end == '\0' && value >= minimum && value <= maximum;
}

// Joins the words before cutting them into pairs, so "A5 01" and "A501" give the same two bytes.
// No digits at all, or an odd number of them, is refused. On a bad pair the bytes converted before
// it stay in the vector, so the caller must drop it on false.
bool parseHex(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (size_t i = from; i < words.size(); ++i) {
        digits += words[i];
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        long value = 0;
        // The added "0x" makes base 0 read the pair as hexadecimal: "10" becomes 16, not 10. A
        // pair such as "4G" leaves the "G" unread and fails.
        if (!parseInteger("0x" + digits.substr(i, 2), value, 0, 255)) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Reads "ANGLE BEAM" at words[from], words[from + 1].
bool parseWakeup(const std::vector<std::string>& words, size_t from, double& angle, int& beam) {
    long beam_value = 0;
    // The size test comes first because the two parses index words[from] and words[from + 1]. The
    // bounds are those of a 32-bit int, so the cast below keeps the value; the minimum is written
    // as a subtraction because 2147483648 does not fit a 32-bit long.
    if (words.size() < from + 2 || !parseNumber(words[from], angle) ||
        !parseInteger(words[from + 1], beam_value, -2147483647L - 1, 2147483647L)) {
        return false;
    }
    beam = static_cast<int>(beam_value);
    return true;
}

// Cuts the text out of the original line instead of joining the split words, so repeated blanks
// inside a JSON payload survive. command must be the first word of the line, which makes the first
// match the right one. Returns an empty string when only spaces follow.
std::string restOfLine(const std::string& line, const std::string& command) {
    const size_t start = line.find(command) + command.size();
    const size_t text = line.find_first_not_of(' ', start);
    return text == std::string::npos ? std::string() : line.substr(text);
}

void report(bool sent, const std::string& what) {
    say(sent ? "sent " + what : "error: could not send " + what);
}

// Returns false when the program is to end.
bool run(BoardEmulator& board, const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    // Blank lines and lines starting with "#" are skipped, so a command script can hold comments.
    if (words.empty() || words[0][0] == '#') {
        return true;
    }
    const std::string& command = words[0];
    double angle = 0;
    int beam = 0;
    long number = 0;

    // Several branches test their arguments in the condition itself. A line like "wake 30", with
    // the beam missing, therefore matches none of them and ends in the error branch at the bottom.
    if (command == "quit" || command == "exit") {
        return false;
    } else if (command == "help") {
        say(HELP);
    } else if (command == "connect") {
        // An unreadable or out-of-range optional argument falls back to the default without an
        // error; handshake, oversize, split, stale and reset treat theirs the same way.
        const long timeout = words.size() > 1 && parseInteger(words[1], number, 1, 3600000) ? number : 10000;
        say(board.connect(milliseconds(timeout)) ? "connected" : "error: the host did not answer a handshake");
    } else if (command == "handshake") {
        // A number of the emulator's own is drawn only when the command gives no valid one, so
        // "handshake 7" does not advance the counter.
        const uint16_t sequence = words.size() > 1 && parseInteger(words[1], number, 0, 65535)
                                      ? static_cast<uint16_t>(number)
                                      : board.nextSequence();
        say(board.handshake(sequence, milliseconds(2000)) ? "ack ok seq=" + std::to_string(sequence)
                                                           : "no valid ack for seq=" + std::to_string(sequence));
    } else if (command == "wake" && parseWakeup(words, 1, angle, beam)) {
        report(board.sendWakeup(angle, beam), "wake-up: " + BoardEmulator::wakeupMessage(angle, beam));
    } else if (command == "burst" && words.size() >= 3 && words.size() % 2 == 1) {
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i < words.size(); i += 2) {
            if (!parseWakeup(words, i, angle, beam)) {
                // Nothing has been written yet at this point, so one bad pair cancels the whole
                // burst. The sequence numbers drawn for the pairs before it stay used.
                say("error: bad angle or beam: " + words[i] + " " + words[i + 1]);
                return true;
            }
            const auto frame = BoardEmulator::wakeupFrame(angle, beam, board.nextSequence());
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        report(board.sendRaw(bytes), std::to_string(words.size() / 2) + " wake-ups in one write");
    } else if (command == "device" || command == "controller") {
        const std::string text = restOfLine(line, command);
        const uint8_t type = command == "device" ? BoardEmulator::DEVICE_MESSAGE : BoardEmulator::CONTROLLER_MESSAGE;
        report(board.sendFrame(type, std::vector<uint8_t>(text.begin(), text.end())), command + " message");
    } else if (command == "ack" && words.size() == 2 && parseInteger(words[1], number, 0, 65535)) {
        report(board.sendRaw(BoardEmulator::acknowledgementFor(static_cast<uint16_t>(number))), "ACK");
    } else if (command == "raw") {
        std::vector<uint8_t> bytes;
        if (!parseHex(words, 1, bytes)) {
            say("error: raw takes hexadecimal byte pairs");
            return true;
        }
        report(board.sendRaw(bytes), std::to_string(bytes.size()) + " raw bytes");
    } else if ((command == "corrupt" || command == "baduser") && parseWakeup(words, 1, angle, beam)) {
        auto frame = BoardEmulator::wakeupFrame(angle, beam, board.nextSequence());
        if (command == "corrupt") {
            // The checksum is the frame's last byte. Adding 1 makes it differ from the right value
            // whatever that is; the cast wraps 255 to 0.
            frame.back() = static_cast<uint8_t>(frame.back() + 1);
        } else {
            frame[1] = 0x02;
        }
        report(board.sendRaw(frame), command + " wake-up");
    } else if (command == "oversize") {
        // 1017 is one more than MAX_DATA_LENGTH. The announced bytes really follow, as that many
        // "0" characters.
        const long length = words.size() > 1 && parseInteger(words[1], number, 0, 65535) ? number : 1017;
        const auto frame = BoardEmulator::buildFrame(BoardEmulator::DEVICE_MESSAGE, board.nextSequence(),
                                                     std::vector<uint8_t>(static_cast<size_t>(length), '0'));
        report(board.sendRaw(frame), "frame announcing " + std::to_string(length) + " bytes");
    } else if ((command == "split" || command == "stale") && parseWakeup(words, 1, angle, beam)) {
        const long gap = words.size() > 3 && parseInteger(words[3], number, 0, 600000) ? number
                         : command == "split"                                          ? 100
                                                                                       : 2500;
        const auto frame = BoardEmulator::wakeupFrame(angle, beam, board.nextSequence());
        // Cuts the frame in the middle; a frame of 101 bytes goes out as 50 and then 51. The call
        // lasts at least as long as the gap, so the next command waits.
        report(board.sendInParts(frame, frame.size() / 2, milliseconds(gap)),
               "wake-up in two parts " + std::to_string(gap) + " ms apart");
    } else if (command == "sleep" && words.size() == 2 && parseInteger(words[1], number, 0, 3600000)) {
        // Holds up only the command loop; the reader thread goes on receiving and printing the
        // host's frames.
        std::this_thread::sleep_for(milliseconds(number));
    } else if (command == "hangup") {
        board.hangup();
        say("hung up");
    } else if (command == "reset") {
        const long downtime = words.size() > 1 && parseInteger(words[1], number, 0, 3600000) ? number : 2000;
        // Said before the call because reset() blocks for the whole downtime. The device node
        // differs afterwards, hence the new "line:" output.
        say("reset: away for " + std::to_string(downtime) + " ms");
        say(board.reset(milliseconds(downtime)) ? "line: " + board.devicePath()
                                                : "error: no new pseudo-terminal after the reset");
    } else {
        say("error: unknown or malformed command: " + line + " (try help)");
    }
    return true;
}

}  // namespace

// Exit status 2 means bad arguments, including "--link" without a path, 1 means no
// pseudo-terminal, and 0 a normal end by "quit" or end of input. board is local, so its destructor
// joins the reader thread before output_mutex and the other globals go away.
int main(int argc, char** argv) {
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else {
            std::cerr << "usage: parlen-board [--link PATH]" << std::endl;
            return 2;
        }
    }
    BoardEmulator board(link);
    if (!board.isOpen()) {
        std::cerr << "board: no pseudo-terminal could be opened" << std::endl;
        return 1;
    }
    // Installed before the path is printed, so a host that learns the path from this output cannot
    // write before its frames are reported.
    board.setFrameObserver([](const HostFrame& frame) { say(describe(frame)); });
    if (link.empty()) {
        say("device: " + board.devicePath());
    } else {
        say("device: " + link);
        say("line: " + board.devicePath());
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (!run(board, line)) {
            break;
        }
    }
    return 0;
}
