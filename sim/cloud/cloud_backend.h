#pragma once

// The local dialog backend: a WebSocket server on loopback that speaks the backend's side of
// the dialog protocol, so the service's cloud link runs for real in tests and in the demo.
//
// All operations may be called from any thread. Sends go to the newest open connection and are
// queued: a true result means the frame was queued on an open connection, not that it arrived.

#include "backend_observer.h"
#include "backend_types.h"
#include "mp3_chunker.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlen::sim {

class BackendServer;
class FrameRecorder;

class CloudBackend {
public:
    explicit CloudBackend(CloudBackendOptions options);
    ~CloudBackend();
    CloudBackend(const CloudBackend&) = delete;
    CloudBackend& operator=(const CloudBackend&) = delete;

    // Listening when it returns true. A backend starts once; after stop() make a new one.
    bool start();
    // Closes every connection without a close frame and joins the network thread. Idempotent.
    void stop();
    // After start(): stops as stop() does and listens again on the same port, like a backend that
    // was restarted. What was recorded stays, and the connection numbers go on.
    bool restart();
    // true: nothing listens any more, so connection attempts are refused as by a host whose
    // backend is down; open connections stay. false: listening again on the same port. In effect
    // when it returns; not from an observer.
    void setRefusing(bool refuse);
    uint16_t port() const;
    // "ws://127.0.0.1:PORT/..." or, with TLS, "wss://localhost:PORT/..." (the test certificate's name).
    std::string url(const std::string& path = "/") const;

    bool sendText(const std::string& text);
    bool sendBinary(const std::vector<uint8_t>& data);
    // A "tts" text with state "start" (and the text, when given), then the file as binary frames of
    // whole MP3 frames, each at most frame_bytes long (a single larger MP3 frame goes alone).
    bool sendMp3Answer(const std::string& mp3_path, const std::string& session_id, size_t frame_bytes = 4096,
                       const std::string& text = "");
    // The same, with the file cut into binary frames as `chunking` says.
    bool sendMp3Answer(const std::string& mp3_path, const std::string& session_id, const Mp3Chunking& chunking,
                       const std::string& text = "");
    void dropConnection();  // abrupt TCP close, no close frame
    void closeConnection(uint16_t code, const std::string& reason);  // after the frames already queued
    // Applies to WebSocket ping frames, also on open connections.
    void setAnswerPings(bool answer);
    // Applies to handshakes that arrive from now on.
    void setHandshakeDelay(std::chrono::milliseconds delay);

    std::vector<ReceivedFrame> frames() const;
    std::vector<Handshake> handshakes() const;  // refused ones too
    int connectionCount() const;                // WebSocket connections accepted since start
    bool isClientConnected() const;
    int pingsReceived() const;                  // WebSocket ping frames; text pings are in frames()
    int pingsReceived(int connection) const;    // those of one connection
    std::vector<int> openedConnections() const;  // the WebSocket connections, in opening order
    // The text frames one connection received, in arrival order (those not cleared).
    std::vector<std::string> textsReceived(int connection) const;
    // True as soon as a recorded frame (also one from before the call) satisfies the predicate.
    // The predicate runs on the calling thread without any lock held.
    bool waitForFrame(const std::function<bool(const ReceivedFrame&)>& predicate,
                      std::chrono::milliseconds timeout) const;
    void clearFrames();

    // An observer is called until removeObserver or stop() returns, whichever comes first.
    void addObserver(BackendObserver* observer);
    // Waits for a call into the observer that is in progress. Not from inside an observer call.
    void removeObserver(BackendObserver* observer);

private:
    CloudBackendOptions options_;
    std::unique_ptr<FrameRecorder> recorder_;
    std::unique_ptr<BackendServer> server_;
};

}  // namespace parlen::sim
