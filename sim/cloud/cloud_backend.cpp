/*
 * Puts one interface over two owned parts: the server, which runs the connections, and the
 * recorder, which is asked for what they received. Sends go to the newest open connection and
 * return once the data is handed over, not once it is written. With no connection open they return
 * false, while dropping and closing do nothing.
 */
#include "cloud_backend.h"

#include "backend_connection.h"
#include "backend_server.h"
#include "downlink_messages.h"
#include "frame_recorder.h"
#include "mp3_chunker.h"
#include "sound/sound_files.h"

#include <iostream>

namespace parlen::sim {

// The server keeps a reference to the recorder, so the recorder has to be constructed first and
// destroyed last; the members' declaration order decides both.
CloudBackend::CloudBackend(CloudBackendOptions options)
    : options_(std::move(options)),
      recorder_(std::make_unique<FrameRecorder>()),
      server_(std::make_unique<BackendServer>(options_, *recorder_)) {}

CloudBackend::~CloudBackend() {
    // Joins the network thread while the recorder it uses still exists.
    stop();
}

bool CloudBackend::start() {
    // Comes before the record file is touched, so a second start() does not reopen it under a
    // running server.
    if (server_->started()) {
        return false;
    }
    // Opened before the server listens, so that the first frame already finds the file. A failure
    // here leaves the server unstarted.
    if (!options_.record_path.empty() && !recorder_->open(options_.record_path)) {
        std::cerr << "[cloud] cannot open the record file " << options_.record_path << "\n";
        return false;
    }
    return server_->start();
}

void CloudBackend::stop() {
    server_->stop();
}

bool CloudBackend::restart() {
    return server_->restart();
}

void CloudBackend::setRefusing(bool refuse) {
    server_->setRefusing(refuse);
}

uint16_t CloudBackend::port() const {
    return server_->port();
}

std::string CloudBackend::url(const std::string& path) const {
    // An empty path becomes "/" and "chat?x=1" becomes "/chat?x=1"; a path with its slash stays as
    // it is.
    const std::string rooted = path.empty() || path.front() != '/' ? "/" + path : path;
    if (server_->tls()) {
        // Names localhost whatever options_.host says. With port 0 in the options, either URL is
        // usable only after start().
        return "wss://localhost:" + std::to_string(port()) + rooted;
    }
    return "ws://" + options_.host + ":" + std::to_string(port()) + rooted;
}

bool CloudBackend::sendText(const std::string& text) {
    auto connection = server_->newestConnection();
    if (!connection) {
        return false;
    }
    // true means handed over: the session still discards the text if the connection ends first.
    connection->send(false, text);
    return true;
}

bool CloudBackend::sendBinary(const std::vector<uint8_t>& data) {
    auto connection = server_->newestConnection();
    if (!connection) {
        return false;
    }
    // The string serves as a byte container; zero bytes are kept.
    connection->send(true, std::string(data.begin(), data.end()));
    return true;
}

bool CloudBackend::sendMp3Answer(const std::string& mp3_path, const std::string& session_id, size_t frame_bytes,
                                 const std::string& text) {
    // The other chunking settings keep their defaults.
    Mp3Chunking chunking;
    chunking.bytes = frame_bytes;
    return sendMp3Answer(mp3_path, session_id, chunking, text);
}

bool CloudBackend::sendMp3Answer(const std::string& mp3_path, const std::string& session_id,
                                 const Mp3Chunking& chunking, const std::string& text) {
    const auto mp3 = readFileBytes(mp3_path);
    // An empty file counts as unreadable. Checking before the first send spares the client a start
    // message with no audio after it.
    if (mp3.empty()) {
        std::cerr << "[cloud] cannot read the answer " << mp3_path << "\n";
        return false;
    }
    // One connection for the whole answer, even if a newer one opens meanwhile.
    auto connection = server_->newestConnection();
    if (!connection) {
        return false;
    }
    connection->send(false, ttsMessage("start", text, session_id));
    // All pieces are queued at once, behind the start message and in file order, with no pacing by
    // playing time.
    for (const auto& piece : cutMp3(mp3, chunking)) {
        connection->send(true, std::string(piece.begin(), piece.end()));
    }
    return true;
}

void CloudBackend::dropConnection() {
    // Cuts the TCP connection without a close frame, unlike closeConnection().
    if (auto connection = server_->newestConnection()) {
        connection->drop();
    }
}

void CloudBackend::closeConnection(uint16_t code, const std::string& reason) {
    if (auto connection = server_->newestConnection()) {
        connection->close(code, reason);
    }
}

void CloudBackend::setAnswerPings(bool answer) {
    server_->setAnswerPings(answer);
}

void CloudBackend::setHandshakeDelay(std::chrono::milliseconds delay) {
    // Read once per request, so a handshake already waiting keeps its old delay.
    server_->setHandshakeDelay(delay);
}

std::vector<ReceivedFrame> CloudBackend::frames() const {
    return recorder_->frames();
}

std::vector<Handshake> CloudBackend::handshakes() const {
    return recorder_->handshakes();
}

int CloudBackend::connectionCount() const {
    return recorder_->connectionCount();
}

bool CloudBackend::isClientConnected() const {
    return server_->isClientConnected();
}

int CloudBackend::pingsReceived() const {
    return recorder_->pingsReceived();
}

int CloudBackend::pingsReceived(int connection) const {
    return recorder_->pingsReceived(connection);
}

std::vector<int> CloudBackend::openedConnections() const {
    return recorder_->openedConnections();
}

std::vector<std::string> CloudBackend::textsReceived(int connection) const {
    return recorder_->textsReceived(connection);
}

bool CloudBackend::waitForFrame(const std::function<bool(const ReceivedFrame&)>& predicate,
                                std::chrono::milliseconds timeout) const {
    return recorder_->waitForFrame(predicate, timeout);
}

void CloudBackend::clearFrames() {
    recorder_->clearFrames();
}

void CloudBackend::addObserver(BackendObserver* observer) {
    // The pointer is not owned; remove the observer before destroying it.
    server_->addObserver(observer);
}

void CloudBackend::removeObserver(BackendObserver* observer) {
    // Waits for a running observer call to end, so calling it from inside such a call would block
    // forever.
    server_->removeObserver(observer);
}

}  // namespace parlen::sim
