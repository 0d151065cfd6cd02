/*
 * Turns one line of text at a time into calls on the CloudBackend. run() splits off the first
 * word, picks the branch for it and reads the arguments from the same stream, so the order of
 * reads within a branch matters. Most messages are built by the downlink message functions and
 * leave through send(), which reports a missing client. Two settings last from one line to the
 * next: the session id put on later messages and the chunking used for answers. Bad input prints a
 * message and the loop goes on; only "quit" or "exit" makes run() return false.
 */
#include "backend_commands.h"

#include "cloud_backend.h"
#include "downlink_messages.h"

#include <filesystem>
#include <sstream>
#include <vector>

namespace parlen::sim {

namespace {

// What is left of the line, without the blanks that separate it from the words before.
std::string rest(std::istringstream& words) {
    std::string text;
    // std::ws drops the blanks in front; those inside and at the end stay. With nothing left to
    // read, text remains empty.
    std::getline(words >> std::ws, text);
    return text;
}

// Removes the spaces first, so "ff fb" and "fffb" are the same. An empty string succeeds with no
// bytes, which is why the caller also tests for an empty result.
bool parseHex(const std::string& hex, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        try {
            std::size_t used = 0;
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), &used, 16)));
            // stoul stops quietly at the first character it cannot use: "4g" gives 4 with used ==
            // 1 and is refused here. A pair with no digit at all, such as "zz", throws and is
            // refused by the catch.
            if (used != 2) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Keeps references to backend and out, so both must outlive this object.
BackendCommands::BackendCommands(CloudBackend& backend, std::ostream& out, std::string audio_dir)
    : backend_(backend), out_(out), audio_dir_(std::move(audio_dir)) {}

// Keep this in step with the branches of run(). The malformed kinds come from
// malformedFrameKinds(), so that list needs no editing here.
std::string BackendCommands::help() {
    return "commands:\n"
           "  text <anything>            send a text frame as it is\n"
           "  binary <hex>               send a binary frame, e.g. binary ff fb 90 00\n"
           "  session <id>|-             send \"session_start\"; later messages carry the id (- forgets it)\n"
           "  stt <text>                 interim recognition\n"
           "  asr <text>                 final recognition\n"
           "  control <text or {json}>   a control text (an object is sent as an object value)\n"
           "  tts <state> [text]         a \"tts\" message, e.g. tts start\n"
           "  answer <mp3> [id|- [text]]   \"tts\" start, then the MP3 as binary frames\n"
           "  chunking [<cut> [first tag|info]]  how answers are cut: packed [N] (default packed 4096),\n"
           "                             frame, bytes N, random N SEED; without words, the current one\n"
           "  interrupt                  an \"interrupt\" message\n"
           "  malformed <kind>           a frame the service must reject: " +
           malformedFrameKinds() +
           "\n"
           "  drop                       close the TCP connection, no close frame\n"
           "  close [code [reason]]      close with a close frame (default 1000)\n"
           "  pings on|off               answer WebSocket pings or stay silent\n"
           "  delay <ms>                 delay later handshakes\n"
           "  status                     connections, frames received, pings\n"
           "  quit\n";
}

bool BackendCommands::run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty() || command[0] == '#') {
        return true;
    }
    if (command == "quit" || command == "exit") {
        return false;
    }
    if (command == "help") {
        out_ << help() << std::flush;
    } else if (command == "text") {
        send(rest(words));
    } else if (command == "binary") {
        std::vector<uint8_t> bytes;
        if (!parseHex(rest(words), bytes) || bytes.empty()) {
            out_ << "binary: give the bytes in hex" << std::endl;
        } else if (!backend_.sendBinary(bytes)) {
            out_ << "no client connected" << std::endl;
        }
    } else if (command == "session") {
        std::string id;
        words >> id;
        // "session" without an id clears the stored one just as "-" does, and then no
        // "session_start" goes out. The id is stored before sending, so it stays set even if no
        // client is connected.
        session_id_ = id == "-" ? "" : id;
        if (!session_id_.empty()) {
            send(sessionStartMessage(session_id_));
        }
    } else if (command == "stt") {
        send(sttMessage(rest(words), session_id_));
    } else if (command == "asr") {
        send(asrMessage(rest(words), session_id_));
    } else if (command == "control") {
        send(controlMessage(rest(words), session_id_));
    } else if (command == "tts") {
        std::string state;
        words >> state;
        // state was taken from the stream in its own statement, so rest() holds only what follows:
        // "tts start hello there" gives "start" and "hello there".
        send(ttsMessage(state, rest(words), session_id_));
    } else if (command == "answer") {
        std::string mp3;
        std::string id;
        words >> mp3 >> id;
        // Without an id the stored session applies, "-" means no session for this answer, and any
        // other word is used as the id. session_id_ itself does not change. As the text comes
        // after the id, "answer a.mp3 - hello" is the way to give a text without an id.
        const std::string session = id.empty() ? session_id_ : id == "-" ? "" : id;
        const std::string text = rest(words);
        if (mp3.empty()) {
            out_ << "answer: name an MP3 file" << std::endl;
        } else if (!backend_.sendMp3Answer(answerPath(mp3), session, chunking_, text)) {
            out_ << "answer not sent (no client connected, or no such file: " << answerPath(mp3) << ")" << std::endl;
        }
    } else if (command == "chunking") {
        const std::string words_left = rest(words);
        std::string error;
        if (words_left.empty()) {
            out_ << "chunking " << chunking_.describe() << std::endl;
        } else if (const auto chunking = Mp3Chunking::parse(words_left, error)) {
            // Replaced only after a successful parse, so a mistyped setting leaves the previous
            // one in force.
            chunking_ = *chunking;
        } else {
            out_ << "chunking: " << error << std::endl;
        }
    } else if (command == "interrupt") {
        send(interruptMessage());
    } else if (command == "malformed") {
        std::string kind;
        words >> kind;
        const auto frame = malformedFrame(kind);
        // An empty result stands for an unknown kind; the valid ones are then listed.
        if (frame.empty()) {
            out_ << "malformed: one of " << malformedFrameKinds() << std::endl;
        } else {
            send(frame);
        }
    } else if (command == "drop") {
        backend_.dropConnection();
    } else if (command == "close") {
        int code = 0;
        if (!(words >> code)) {
            code = 1000;
            // The failed read left the stream in an error state, in which rest() would return
            // nothing. Clearing it lets "close going away" use code 1000 with the reason "going
            // away".
            words.clear();
        }
        backend_.closeConnection(static_cast<uint16_t>(code), rest(words));
    } else if (command == "pings") {
        std::string setting;
        words >> setting;
        if (setting != "on" && setting != "off") {
            out_ << "pings: on or off" << std::endl;
        } else {
            backend_.setAnswerPings(setting == "on");
        }
    } else if (command == "delay") {
        long milliseconds = -1;
        words >> milliseconds;
        if (milliseconds < 0) {
            out_ << "delay: give milliseconds" << std::endl;
        } else {
            backend_.setHandshakeDelay(std::chrono::milliseconds(milliseconds));
        }
    } else if (command == "status") {
        out_ << "status: " << backend_.connectionCount() << " connections, client "
             << (backend_.isClientConnected() ? "connected" : "not connected") << ", " << backend_.frames().size()
             << " frames received, " << backend_.pingsReceived() << " pings" << std::endl;
    } else {
        out_ << "unknown command: " << command << " (try help)" << std::endl;
    }
    return true;
}

// Shared exit for the text frames. A failure is only printed, so a script goes on with its next
// line.
void BackendCommands::send(const std::string& text) {
    if (!backend_.sendText(text)) {
        out_ << "no client connected" << std::endl;
    }
}

std::string BackendCommands::answerPath(const std::string& name) const {
    namespace fs = std::filesystem;
    // The name is used as given when it is absolute, when it exists from the working directory, or
    // when there is no audio directory. Otherwise "hi.mp3" with the directory "/audio" becomes
    // "/audio/hi.mp3", whether or not that file exists; a missing one shows up when the answer is
    // sent.
    if (fs::path(name).is_absolute() || fs::exists(name) || audio_dir_.empty()) {
        return name;
    }
    return (fs::path(audio_dir_) / name).string();
}

}  // namespace parlen::sim
