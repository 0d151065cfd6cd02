#pragma once

// One connection attempt of the WebSocket transport: name resolution, TCP connect, TLS for
// wss://, the opening handshake, then reading, writing, the heartbeat and the pong watchdog
// until the link ends.
//
// Runs on the transport's network thread only, including every operation below. The object is
// held by shared pointer and lives while any of its operations is pending.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "network/erased_stream.h"
#include "network/websocket_settings.h"
#include "network/websocket_url.h"

namespace parlen::network {

struct OutgoingFrame {
    enum class Kind { TEXT, BINARY, PING, CLOSE };
    Kind kind = Kind::TEXT;
    std::string payload;      // the close reason for CLOSE
    uint16_t close_code = 0;  // CLOSE only
    bool counted = false;     // taken from a caller of the transport: its release is reported
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    // Called on the network thread. Exactly one of closed (the link had opened) and failed (it
    // never did) ends every connection.
    struct Handlers {
        // The greeting is already queued as the first frame.
        std::function<void()> opened;
        std::function<void(bool binary, std::string payload, std::size_t wire_size)> received;
        std::function<void()> pong;
        // The pong watchdog has run out; closed follows at once.
        std::function<void()> silent;
        std::function<void(uint16_t code, const std::string& reason)> closed;
        std::function<void(const std::string& reason)> failed;
        // A counted frame given to send() has been written (delivered) or dropped.
        std::function<void(bool delivered)> frame_released;
    };

    WebSocketConnection(boost::asio::io_context& io_context, WebSocketSettings settings, Handlers handlers);

    void run();
    bool isOpen() const;
    bool isFinished() const;
    // Queues the frame behind the one being written; drops it when the link is not open.
    void send(OutgoingFrame frame);
    // Graceful when open: the frames already being written go first, then the close frame; the
    // link ends when the peer answers. Otherwise the same as abort.
    void close(uint16_t code, const std::string& reason);
    // Ends the link at once, without a close frame; reports closed or failed before returning.
    void abort(const std::string& reason);

private:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    void begin();
    void onResolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void onConnect(boost::beast::error_code ec, boost::asio::ip::tcp::endpoint endpoint);
    void onTlsHandshake(boost::beast::error_code ec);
    void startUpgrade();
    void onUpgrade(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void schedulePing();
    void onPingTimer(boost::beast::error_code ec);
    void scheduleWatchdog(std::chrono::steady_clock::time_point at);
    void onWatchdogTimer(boost::beast::error_code ec);
    void doWrite();
    void onWritten(boost::beast::error_code ec);

    std::string prepareTls();
    std::string describeTlsFailure(boost::beast::error_code ec);
    std::chrono::steady_clock::duration remainingHandshakeTime() const;
    void fail(boost::beast::error_code ec, const char* what);
    void end(uint16_t code, const std::string& reason);
    void release(const OutgoingFrame& frame, bool delivered);
    // Releases and drops every queued frame but the one being written.
    void dropWaitingFrames();

    WebSocketSettings settings_;
    Handlers handlers_;
    std::optional<WebSocketUrl> url_;
    std::string setup_error_;
    std::chrono::steady_clock::time_point handshake_deadline_;

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer ping_timer_;
    boost::asio::steady_timer watchdog_timer_;
    std::chrono::steady_clock::time_point last_pong_;  // or the opening, before the first pong
    std::shared_ptr<boost::asio::ssl::context> tls_context_;  // outlives ws_
    // The WebSocket stream over TCP (ws://) or over TLS (wss://); none when the URL is invalid.
    // tcp_ and tls_ point into its layers.
    std::optional<boost::beast::websocket::stream<ErasedStream>> ws_;
    boost::beast::tcp_stream* tcp_ = nullptr;
    TlsStream* tls_ = nullptr;  // wss:// only
    boost::beast::http::response<boost::beast::http::string_body> upgrade_response_;
    boost::beast::flat_buffer read_buffer_;

    std::deque<OutgoingFrame> queue_;  // the front is being written while writing_
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

}  // namespace parlen::network
