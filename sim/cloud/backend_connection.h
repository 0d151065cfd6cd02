#pragma once

// One client connection of the backend, as the server and the backend's callers see it.
// Every operation may be called from any thread: it is carried out later on the connection's
// strand, in call order.

#include <cstdint>
#include <string>

namespace parlen::sim {

class BackendConnection {
public:
    virtual ~BackendConnection() = default;

    virtual int id() const = 0;
    // Queued; one write is in flight at a time. Ignored once the connection has closed.
    virtual void send(bool binary, std::string payload) = 0;
    // A close frame with this code and reason, after the frames already queued.
    virtual void close(uint16_t code, std::string reason) = 0;
    // Closes the TCP connection at once: no close frame, queued frames are lost.
    virtual void drop() = 0;
};

}  // namespace parlen::sim
