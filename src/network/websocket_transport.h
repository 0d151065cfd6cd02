#pragma once

// The WebSocket transport of the cloud link: one network thread running an io_context, on which
// every connection attempt, every write and every event happens (one thread: an implicit strand).
//
// start() connects in the background; after a drop or a failed attempt the transport tries again
// by itself, waiting longer each time up to a few seconds, until stop(). Sends are accepted from
// any thread and queue in a bounded buffer; a full buffer fails the send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/websocket_connection.h"

namespace parlen::network {

struct TransportEvent {
    enum class Type { OPEN, CLOSE, ERROR, PONG, MESSAGE };
    Type type = Type::OPEN;
    bool binary = false;        // MESSAGE
    std::string payload;        // MESSAGE
    std::size_t wire_size = 0;  // MESSAGE: bytes of the message on the wire
    uint16_t close_code = 0;    // CLOSE: the peer's code, 1006 when the link broke without one
    std::string reason;         // CLOSE and ERROR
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

    // Settings take effect from the next connection attempt; any thread.
    void setUrl(const std::string& url);
    void setPingInterval(std::chrono::seconds interval);
    void setHandshakeTimeout(std::chrono::seconds timeout);
    void setExtraHeaders(const std::map<std::string, std::string>& headers);
    // A PEM file of the only certificate authorities trusted for wss://; empty: the system's.
    void setCaFile(const std::string& path);
    void setMaxMessageSize(std::size_t bytes);
    // Before start() only.
    void setMaxQueuedFrames(std::size_t frames);

    // Starts the network thread and the first attempt. No effect while running; false after stop().
    bool start();
    // Connects anew now: an open link is dropped (its CLOSE event follows), a pending retry is
    // brought forward, an attempt in progress goes on. Starts the transport when it is not running.
    void reconnect();
    ReadyState getReadyState() const;

    // False when the link is not open or the send buffer is full. True means queued.
    bool sendText(const std::string& text);
    bool sendBinary(const std::vector<uint8_t>& data);

    // Closes an open link with this code and reason (waiting a short while for the peer's answer),
    // stops retrying and joins the network thread. Must not be called on the network thread.
    void stop(uint16_t code = NORMAL_CLOSURE, const std::string& reason = "Normal closure");

    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

private:
    void startThread();  // lifecycle_mutex_ held
    void run();
    bool send(OutgoingFrame frame);
    void emit(TransportEvent event);

    // Network thread only.
    void connectNow();
    void scheduleRetry();
    void finishShutdown();
    void beginShutdown(uint16_t code, const std::string& reason);
    void onOpened(uint64_t generation);
    void onClosed(uint64_t generation, uint16_t code, const std::string& reason);
    void onFailed(uint64_t generation, const std::string& reason);
    WebSocketConnection::Handlers handlersFor(uint64_t generation);

    const EventCallback callback_;

    mutable std::mutex settings_mutex_;
    WebSocketSettings settings_;

    std::atomic<ReadyState> ready_state_{ReadyState::CLOSED};
    std::atomic<std::size_t> queued_frames_{0};
    std::atomic<std::size_t> max_queued_frames_{DEFAULT_MAX_QUEUED_FRAMES};

    std::mutex lifecycle_mutex_;  // start, stop
    bool stopped_ = false;

    // Declared before everything that does I/O on it, so that it is destroyed last.
    boost::asio::io_context io_context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

    // Network thread only.
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer close_timer_;
    std::chrono::milliseconds retry_delay_;
    std::shared_ptr<WebSocketConnection> current_;
    uint64_t generation_ = 0;
    bool stopping_ = false;

    std::thread thread_;
};

}  // namespace parlen::network
