#pragma once

// How programs and scenarios follow the backend.

#include "backend_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parlen::sim {

// Notified on the backend's network thread, one call at a time. Must not block, nor call the
// backend's stop() or removeObserver() (both wait for observer calls to end); sending through the
// backend is allowed (sends are queued).
class BackendObserver {
public:
    virtual ~BackendObserver() = default;
    virtual void onHandshake(const Handshake& /*handshake*/) {}
    virtual void onOpened(int /*connection*/) {}
    virtual void onClosed(int /*connection*/, const std::string& /*why*/) {}
    // pcm holds the decoded 16 kHz mono samples of an audio frame; empty for text.
    virtual void onReceived(const ReceivedFrame& /*frame*/, const std::vector<int16_t>& /*pcm*/) {}
    virtual void onPing(int /*connection*/, bool /*answered*/) {}
    // text is empty for a binary frame.
    virtual void onSent(int /*connection*/, bool /*binary*/, const std::string& /*text*/, std::size_t /*size*/) {}
};

}  // namespace parlen::sim
