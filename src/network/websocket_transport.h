#pragma once

// The WebSocket transport of the cloud link: one network thread, on which every connection
// attempt, every write, every timer and every event happens.
//
// start() connects in the background. Each link that opens is a whole one: the greeting goes out
// as its first frame, then the heartbeat (ping frames with the heartbeat text) and the pong
// watchdog run for it. After a failed attempt, a lost link or a watchdog alarm the transport
// tries again by itself after the waits of the settings, each with random jitter, for as long as
// it runs; it never gives up on its own. The waits grow across links that open and soon end; they
// start again from the first only after a healthy link (WebSocketSettings::healthy_after).
// Sends are accepted from any thread and queue in a bounded buffer; a full buffer fails the send.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/websocket_settings.h"

namespace parlen::network {

struct TransportEvent {
    enum class Type {
        OPEN,          // a link has opened; its greeting is the first frame queued on it
        CLOSE,         // an open link has ended (by either side, a failure or the watchdog)
        ERROR,         // an attempt failed before its link opened
        RETRY,         // a retry is due after `delay`
        PONG,          // a pong frame arrived
        PONG_TIMEOUT,  // the watchdog is dropping a silent link; its CLOSE follows at once
        MESSAGE,
    };
    Type type = Type::OPEN;
    bool binary = false;        // MESSAGE
    std::string payload;        // MESSAGE
    std::size_t wire_size = 0;  // MESSAGE: bytes of the message on the wire
    uint16_t close_code = 0;    // CLOSE: the peer's code, 1006 when the link broke without one
    std::string reason;         // CLOSE and ERROR
    // ERROR: the attempt that failed, RETRY: the one that is due. Counted from the last healthy
    // link, start() or reconnect(): 0 is the first attempt after those, 1 the first retry.
    uint32_t attempt = 0;
    std::chrono::milliseconds delay{0};  // RETRY
    // OPEN and CLOSE: frames that send() had accepted and that were dropped unwritten since the
    // previous report (a link that ended with frames still queued).
    uint64_t discarded_frames = 0;
};

class WebSocketTransport {
public:
    enum class ReadyState { CONNECTING, OPEN, CLOSING, CLOSED };

    // Called on the network thread, one event at a time. It may call any operation here except
    // stop(). An exception leaving it is logged and dropped.
    using EventCallback = std::function<void(const TransportEvent&)>;

    static constexpr std::size_t DEFAULT_MAX_QUEUED_FRAMES = 256;
    static constexpr uint16_t NORMAL_CLOSURE = 1000;

    explicit WebSocketTransport(EventCallback callback);
    // Stops with a normal closure. Must not run on the network thread.
    ~WebSocketTransport();

    // Takes effect from the next connection attempt; any thread.
    void setSettings(const WebSocketSettings& settings);
    // While stopped only.
    void setMaxQueuedFrames(std::size_t frames);

    // Starts the network thread and the first attempt; no effect while running. After stop() it
    // starts again.
    void start();
    // Connects anew now with the latest settings: an open link is dropped (its CLOSE event
    // follows), a pending retry is brought forward, an attempt in progress goes on, and the count
    // of attempts starts again. Starts the transport when it is not running.
    void reconnect();
    ReadyState getReadyState() const;
    // How long the network thread has not come round to a timer of its own that it serves every
    // 250 ms: a few hundred milliseconds while it works, more while it is stuck in one handler.
    // 0 while it does not run. Any thread.
    std::chrono::milliseconds stalledFor() const;

    // False when the link is not open or the send buffer is full. True means queued.
    bool sendText(const std::string& text);
    bool sendBinary(const std::vector<uint8_t>& data);

    // Closes an open link with this code and reason (waiting a short while for the peer's answer),
    // stops retrying and joins the network thread. Must not be called on the network thread.
    void stop(uint16_t code = NORMAL_CLOSURE, const std::string& reason = "Normal closure");

    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

private:
    // The network thread, the I/O context and everything that lives on it.
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlen::network
