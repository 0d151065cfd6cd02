#pragma once

// What a connection reports to the server that accepted it. Called on the connection's strand
// (the backend's one network thread), never with a lock of the connection held.

#include "backend_types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parlen::sim {

class BackendConnection;

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // Read by the connections' pong filters whenever they see a pong frame go out.
    virtual const std::atomic<bool>& answerPings() const = 0;
    virtual std::chrono::milliseconds handshakeDelay() const = 0;
    // Decides on and records an opening request; sets handshake.accepted. upgrade: the request
    // asks for a WebSocket.
    virtual bool onHandshake(Handshake& handshake, bool upgrade) = 0;
    virtual void onOpened(const std::shared_ptr<BackendConnection>& connection) = 0;
    // Once per TCP connection, whether it ever became a WebSocket or not.
    virtual void onClosed(int connection, const std::string& why) = 0;
    virtual void onFrame(BackendConnection& from, const ReceivedFrame& frame, const std::vector<int16_t>& pcm) = 0;
    virtual void onPing(int connection) = 0;
    virtual void onSent(int connection, bool binary, const std::string& payload) = 0;
};

}  // namespace parlen::sim
