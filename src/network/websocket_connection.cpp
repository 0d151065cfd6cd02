#include "network/websocket_connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/log_excerpt.h"

namespace parlen::network {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr uint16_t ABNORMAL_CLOSURE = 1006;
constexpr uint16_t MESSAGE_TOO_BIG = 1009;
constexpr std::size_t MAX_CLOSE_REASON_BYTES = 123;  // what fits into a close frame
// A read buffer grown past this by a large message is given back once the message is handed on.
constexpr std::size_t KEPT_READ_BUFFER_BYTES = 64 * 1024;

std::shared_ptr<ssl::context> makeTlsContext(const std::string& ca_file, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    context->set_verify_mode(ssl::verify_peer, ec);
    if (ca_file.empty()) {
        context->set_default_verify_paths(ec);
        if (ec) {
            error = "TLS: cannot load the system's trusted certificates: " + ec.message();
        }
    } else {
        context->load_verify_file(ca_file, ec);
        if (ec) {
            error = "TLS: cannot load CA file " + ca_file + ": " + ec.message();
        }
    }
    return context;
}

}  // namespace

// A bad URL or CA file is only noted in setup_error_, for begin() to report. url_ is parsed from
// settings_, since the parameter has been moved from, so settings_ must stay declared before url_.
WebSocketConnection::WebSocketConnection(net::io_context& io_context, WebSocketSettings settings, Handlers handlers)
    : settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      url_(WebSocketUrl::parse(settings_.url)),
      resolver_(io_context),
      ping_timer_(io_context),
      watchdog_timer_(io_context) {
    if (!url_) {
        setup_error_ = "invalid URL: " + settings_.url;
        return;
    }
    if (!url_->secure) {
        auto layer = std::make_unique<ErasedStream::LayerOf<beast::tcp_stream>>(io_context);
        // Taken before the layer is handed over: moving the unique_ptr leaves the stream at its
        // address.
        tcp_ = &layer->stream;
        ws_.emplace(std::move(layer));
        return;
    }
    tls_context_ = makeTlsContext(settings_.ca_file, setup_error_);
    auto layer = std::make_unique<ErasedStream::LayerOf<TlsStream>>(io_context, *tls_context_);
    tls_ = &layer->stream;
    tcp_ = &tls_->next_layer();
    ws_.emplace(std::move(layer));
}

void WebSocketConnection::run() {
    // Posted so that even an immediate failure is reported after the caller has returned.
    net::post(resolver_.get_executor(), beast::bind_front_handler(&WebSocketConnection::begin, shared_from_this()));
}

bool WebSocketConnection::isOpen() const {
    return open_ && !closing_ && !finished_;
}

bool WebSocketConnection::isFinished() const {
    return finished_;
}

void WebSocketConnection::begin() {
    if (finished_) {
        return;
    }
    if (!setup_error_.empty()) {
        return end(ABNORMAL_CLOSURE, setup_error_);
    }
    // One deadline for the whole opening, set before the lookup: with a 60 s timeout and a lookup
    // of 10 s, the later steps share 50 s.
    handshake_deadline_ = std::chrono::steady_clock::now() + settings_.handshake_timeout;
    resolver_.async_resolve(url_->host, url_->port,
                            beast::bind_front_handler(&WebSocketConnection::onResolve, shared_from_this()));
}

std::chrono::steady_clock::duration WebSocketConnection::remainingHandshakeTime() const {
    // Past the deadline this still gives 1 ms, a positive limit that makes the next step time out
    // almost at once.
    return std::max(handshake_deadline_ - std::chrono::steady_clock::now(),
                    std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
}

void WebSocketConnection::onResolve(beast::error_code ec, net::ip::tcp::resolver::results_type results) {
    if (ec) {
        return fail(ec, "resolve");
    }
    // onConnect() does not renew this limit, so it covers the TLS handshake too, until
    // startUpgrade() switches it off.
    tcp_->expires_after(remainingHandshakeTime());
    tcp_->async_connect(results, beast::bind_front_handler(&WebSocketConnection::onConnect, shared_from_this()));
}

void WebSocketConnection::onConnect(beast::error_code ec, net::ip::tcp::endpoint /*endpoint*/) {
    if (ec) {
        return fail(ec, "connect");
    }
    if (!tls_) {
        return startUpgrade();
    }
    // Must precede the handshake: the server name goes out in its first message, and the
    // certificate is checked while it runs.
    if (const std::string error = prepareTls(); !error.empty()) {
        return end(ABNORMAL_CLOSURE, error);
    }
    tls_->async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&WebSocketConnection::onTlsHandshake, shared_from_this()));
}

// The peer must present a certificate for the host of the URL: a name (also sent as SNI) or,
// for an address literal, that IP address.
std::string WebSocketConnection::prepareTls() {
    SSL* handle = tls_->native_handle();
    beast::error_code not_an_address;
    net::ip::make_address(url_->host, not_an_address);
    // No error means that the host parsed as an IP address. SNI carries names only, so an address
    // is set just as the identity to verify. Without an expected identity, a valid certificate for
    // another host would pass.
    if (!not_an_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_->host.c_str()) != 1) {
            return "TLS: cannot expect the server address " + url_->host;
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(handle, url_->host.c_str()) != 1 || SSL_set1_host(handle, url_->host.c_str()) != 1) {
        return "TLS: cannot expect the server name " + url_->host;
    }
    return {};
}

std::string WebSocketConnection::describeTlsFailure(beast::error_code ec) {
    std::string text = "TLS handshake failed: " + ec.message();
    // Adds the cause that the general handshake error lacks, such as an expired certificate. The
    // result is also X509_V_OK when no certificate came, so a connection lost before that gets no
    // suffix.
    const long verify_result = SSL_get_verify_result(tls_->native_handle());
    if (verify_result != X509_V_OK) {
        text += " (server certificate refused: ";
        text += X509_verify_cert_error_string(verify_result);
        text += ")";
    }
    return text;
}

void WebSocketConnection::onTlsHandshake(beast::error_code ec) {
    if (ec) {
        return end(ABNORMAL_CLOSURE, describeTlsFailure(ec));
    }
    startUpgrade();
}

void WebSocketConnection::startUpgrade() {
    // The WebSocket stream keeps its own time limits; the TCP layer's must be off meanwhile.
    tcp_->expires_never();
    const auto remaining = std::chrono::duration_cast<websocket::stream_base::duration>(remainingHandshakeTime());
    // No idle limit and no pings by Beast itself: the ping timer and the watchdog of this class do
    // that work.
    ws_->set_option(websocket::stream_base::timeout{remaining, websocket::stream_base::none(), false});
    ws_->set_option(
        websocket::stream_base::decorator([headers = settings_.extra_headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) {
                request.set(name, value);
            }
        }));
    ws_->read_message_max(settings_.max_message_bytes);
    // Runs inside the read operation, which keeps this object alive.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        // Pongs are seen only while a read is under way, so the watchdog depends on the read loop.
        // Beast answers pings by itself, and a close frame reaches onRead() as an error.
        if (kind == websocket::frame_type::pong && !finished_) {
            last_pong_ = std::chrono::steady_clock::now();
            handlers_.pong();
        }
    });
    ws_->async_handshake(upgrade_response_, url_->host_header, url_->target,
                         beast::bind_front_handler(&WebSocketConnection::onUpgrade, shared_from_this()));
}

void WebSocketConnection::onUpgrade(beast::error_code ec) {
    if (ec == websocket::error::upgrade_declined) {
        const auto reason = upgrade_response_.reason();
        return end(ABNORMAL_CLOSURE, "handshake declined: HTTP " + std::to_string(upgrade_response_.result_int()) +
                                         " " + common::excerpt({reason.data(), reason.size()}));
    }
    if (ec) {
        return fail(ec, "handshake");
    }
    if (finished_) {
        return;
    }
    open_ = true;
    // From here the limit only bounds the closing handshake.
    ws_->set_option(
        websocket::stream_base::timeout{settings_.handshake_timeout, websocket::stream_base::none(), false});
    if (!settings_.greeting.empty()) {
        queue_.push_back(OutgoingFrame{OutgoingFrame::Kind::TEXT, settings_.greeting, 0, false});
    }
    handlers_.opened();
    doRead();
    schedulePing();
    if (settings_.pong_timeout.count() > 0) {
        last_pong_ = std::chrono::steady_clock::now();
        scheduleWatchdog(last_pong_ + settings_.pong_timeout);
    }
    doWrite();
}

void WebSocketConnection::doRead() {
    if (finished_) {
        return;
    }
    ws_->async_read(read_buffer_, beast::bind_front_handler(&WebSocketConnection::onRead, shared_from_this()));
}

void WebSocketConnection::onRead(beast::error_code ec, std::size_t bytes) {
    if (finished_) {
        return;
    }
    if (ec == websocket::error::closed) {
        const websocket::close_reason& reason = ws_->reason();
        return end(reason.code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec == websocket::error::message_too_big) {
        return end(MESSAGE_TOO_BIG,
                   "received message larger than " + std::to_string(settings_.max_message_bytes) + " bytes");
    }
    if (ec == net::error::operation_aborted && closing_) {
        return;  // our close handshake has ended the read; its completion reports the end
    }
    if (ec) {
        return fail(ec, "read");
    }
    const bool binary = ws_->got_binary();
    std::string payload = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    // The buffer keeps the size of the largest message read: after a large one it is given back,
    // so that one oversized message does not hold its memory for the rest of the link.
    if (read_buffer_.capacity() > KEPT_READ_BUFFER_BYTES) {
        read_buffer_.shrink_to_fit();
    }
    handlers_.received(binary, std::move(payload), bytes);
    doRead();
}

void WebSocketConnection::schedulePing() {
    if (settings_.ping_interval.count() <= 0 || finished_) {
        return;
    }
    ping_timer_.expires_after(settings_.ping_interval);
    ping_timer_.async_wait(beast::bind_front_handler(&WebSocketConnection::onPingTimer, shared_from_this()));
}

void WebSocketConnection::onPingTimer(beast::error_code ec) {
    if (ec || finished_) {
        return;
    }
    if (!closing_) {
        if (!settings_.heartbeat_text.empty()) {
            queue_.push_back(OutgoingFrame{OutgoingFrame::Kind::TEXT, settings_.heartbeat_text, 0, false});
        }
        queue_.push_back(OutgoingFrame{OutgoingFrame::Kind::PING, {}, 0, false});
        doWrite();
    }
    schedulePing();
}

// Pongs only move the deadline forward; the timer catches up with it when it runs out.
void WebSocketConnection::scheduleWatchdog(std::chrono::steady_clock::time_point at) {
    watchdog_timer_.expires_at(at);
    watchdog_timer_.async_wait(beast::bind_front_handler(&WebSocketConnection::onWatchdogTimer, shared_from_this()));
}

void WebSocketConnection::onWatchdogTimer(beast::error_code ec) {
    if (ec || finished_) {
        return;
    }
    // With a pong timeout of 30 s and a pong 20 s after the opening, the timer runs out at 30 s,
    // finds the deadline at 50 s and waits again until then. Without another pong the link ends
    // there.
    const auto deadline = last_pong_ + settings_.pong_timeout;
    if (std::chrono::steady_clock::now() < deadline) {
        return scheduleWatchdog(deadline);
    }
    handlers_.silent();
    end(ABNORMAL_CLOSURE, "no pong for " + std::to_string(settings_.pong_timeout.count()) + " ms");
}

void WebSocketConnection::send(OutgoingFrame frame) {
    if (!isOpen()) {
        return release(frame, false);
    }
    queue_.push_back(std::move(frame));
    doWrite();
}

void WebSocketConnection::close(uint16_t code, const std::string& reason) {
    if (!isOpen()) {
        return abort(reason);
    }
    closing_ = true;
    // Only the frame being written still goes out before the close frame.
    dropWaitingFrames();
    // At most the frame in flight is left ahead of this one. A reason of 200 bytes is cut to its
    // first 123.
    queue_.push_back(
        OutgoingFrame{OutgoingFrame::Kind::CLOSE, reason.substr(0, MAX_CLOSE_REASON_BYTES), code, false});
    doWrite();
}

void WebSocketConnection::abort(const std::string& reason) {
    end(ABNORMAL_CLOSURE, reason);
}

// One frame in flight: every kind of frame, pings and the close frame included, waits its turn.
void WebSocketConnection::doWrite() {
    if (writing_ || queue_.empty() || !open_ || finished_) {
        return;
    }
    writing_ = true;
    // The write reads the payload in place, so this element must stay put until onWritten().
    // Appending to a deque or erasing its tail does not move the front, and dropWaitingFrames()
    // spares it.
    const OutgoingFrame& frame = queue_.front();
    auto self = shared_from_this();
    switch (frame.kind) {
    case OutgoingFrame::Kind::TEXT:
    case OutgoingFrame::Kind::BINARY:
        ws_->text(frame.kind == OutgoingFrame::Kind::TEXT);
        ws_->async_write(net::buffer(frame.payload),
                         [self](beast::error_code ec, std::size_t) { self->onWritten(ec); });
        break;
    case OutgoingFrame::Kind::PING:
        ws_->async_ping({}, beast::bind_front_handler(&WebSocketConnection::onWritten, self));
        break;
    case OutgoingFrame::Kind::CLOSE:
        // With a control callback set, a read that finds the peer's close frame already buffered
        // first posts itself; a close whose frame is written meanwhile then waits for that read,
        // which waits for the close (Boost 1.74). Pongs no longer matter here.
        ws_->control_callback();
        // Completes once the peer's close frame has come, or fails at the limit set in
        // onUpgrade(). writing_ stays true meanwhile, so no frame follows the close frame.
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.close_code), frame.payload),
                         beast::bind_front_handler(&WebSocketConnection::onWritten, self));
        break;
    }
}

void WebSocketConnection::onWritten(beast::error_code ec) {
    writing_ = false;
    if (queue_.empty()) {
        return;  // released by end()
    }
    // Taken off the queue before release() calls out: writing_ is already false, so a send() from
    // that handler starts the next write at once and would otherwise write this frame again.
    const OutgoingFrame frame = std::move(queue_.front());
    queue_.pop_front();
    // Delivered means written without an error, not received by the peer. A write cut off by end()
    // counts as dropped.
    release(frame, !ec);
    if (ec) {
        return fail(ec, "write");
    }
    if (frame.kind == OutgoingFrame::Kind::CLOSE) {
        // The peer has answered our close frame: the closing handshake is complete.
        return end(frame.close_code, frame.payload);
    }
    doWrite();
}

void WebSocketConnection::fail(beast::error_code ec, const char* what) {
    end(ABNORMAL_CLOSURE, std::string(what) + ": " + ec.message());
}

void WebSocketConnection::end(uint16_t code, const std::string& reason) {
    if (finished_) {
        return;
    }
    // Set before any handler is called, so that an abort() from inside one returns at once.
    finished_ = true;
    ping_timer_.cancel();
    watchdog_timer_.cancel();
    resolver_.cancel();
    if (tcp_ != nullptr) {
        tcp_->close();
    }
    // The frame being written is released by its own completion.
    dropWaitingFrames();
    // open_ is never reset, so it tells whether the link had ever opened. The waiting frames were
    // released above, so the handler finds them already counted as dropped.
    if (open_) {
        handlers_.closed(code, reason);
    } else {
        handlers_.failed(reason);
    }
}

void WebSocketConnection::dropWaitingFrames() {
    // While writing_ is set the queue is not empty, so stepping past the front is valid. With four
    // frames queued and the first in flight, three are released and erased.
    const auto keep = queue_.begin() + (writing_ ? 1 : 0);
    std::for_each(keep, queue_.end(), [this](const OutgoingFrame& frame) { release(frame, false); });
    queue_.erase(keep, queue_.end());
}

void WebSocketConnection::release(const OutgoingFrame& frame, bool delivered) {
    // Greeting, heartbeat, ping and close frames took no place in the transport's frame limit, so
    // reporting them would lower its counter too far.
    if (frame.counted) {
        handlers_.frame_released(delivered);
    }
}

}  // namespace parlen::network
