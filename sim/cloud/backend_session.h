/*
 * Takes a connection through a chain of asynchronous steps, each started by the one before: TLS
 * handshake if there is one, request, the host's verdict, an optional delay, then a refusal or a
 * loop of reads. send(), close() and drop() only post to the strand, so the flags and the queue
 * need no lock. Outgoing frames wait in a queue with one write in flight. However the session
 * ends, finish() tells the host once.
 */
#pragma once

// One accepted TCP connection: optional TLS handshake, the HTTP upgrade request (recorded and
// checked by the host), then WebSocket frames until either side ends it. Lives as long as one of
// its asynchronous operations holds it; everything runs on the connection's strand.

#include "backend_connection.h"
#include "network/erased_stream.h"
#include "clock.h"
#include "opus_uplink_decoder.h"
#include "pong_filter.h"
#include "session_host.h"
#include "session_start.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace parlen::sim {

using SessionTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, SessionExecutor>;
using SessionTlsStream = boost::beast::ssl_stream<SessionTcpStream>;

// Over TCP or TLS alike: the WebSocket and HTTP operations are compiled once, over the erased
// stream, and only the layers under it know which.
class BackendSession : public BackendConnection, public std::enable_shared_from_this<BackendSession> {
public:
    // tcp (and tls, for TLS) are the layers held by `layer`.
    BackendSession(int id, SessionHost& host, std::unique_ptr<network::ErasedStream::Layer> layer,
                   SessionTcpStream& tcp, SessionTlsStream* tls)
        : id_(id), host_(host), tcp_(tcp), tls_(tls), ws_(host.answerPings(), std::move(layer)),
          delay_timer_(tcp.get_executor()) {}

    int id() const override { return id_; }

    // Needs a shared_ptr that already owns the session, as shared_from_this() throws without one;
    // the constructor therefore cannot do this.
    void run() {
        boost::asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->start(); });
    }

    // Returns before anything is written. enqueue() discards the frame if the connection is not
    // open by then, or is closing.
    void send(bool binary, std::string payload) override {
        boost::asio::post(ws_.get_executor(), [self = shared_from_this(), binary,
                                               payload = std::move(payload)]() mutable {
            self->enqueue(Outgoing{binary ? Outgoing::BINARY : Outgoing::TEXT, std::move(payload), 0});
        });
    }

    // Takes its place in the same queue as the frames, so those sent before it still go out first.
    void close(uint16_t code, std::string reason) override {
        boost::asio::post(ws_.get_executor(), [self = shared_from_this(), code,
                                               reason = std::move(reason)]() mutable {
            self->enqueue(Outgoing{Outgoing::CLOSE, std::move(reason), code});
        });
    }

    // Ends the connection without a close frame and without waiting for the queue. dropped_ is set
    // before the socket closes, so that fail() names the drop and not the I/O error it causes.
    // During the handshake delay no socket operation is pending; cancelling the timer is what ends
    // the session then.
    void drop() override {
        boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->dropped_ = true;
            self->open_ = false;
            self->delay_timer_.cancel();
            boost::beast::error_code ignored;
            self->tcp_.socket().close(ignored);
        });
    }

private:
    // One queue entry; code has a meaning for CLOSE only, and send() passes 0.
    struct Outgoing {
        enum Kind { TEXT, BINARY, CLOSE } kind;
        std::string payload;  // for CLOSE: the reason
        uint16_t code;
    };

    void start() {
        // Set once and not renewed, so the TLS handshake and the request share these 30 seconds. A
        // client that connects and stays silent ends in fail() with a timeout.
        tcp_.expires_after(std::chrono::seconds(30));
        if (tls_ != nullptr) {
            tls_->async_handshake(
                boost::asio::ssl::stream_base::server,
                [self = shared_from_this()](boost::beast::error_code ec) { self->onTlsHandshake(ec); });
        } else {
            readRequest();
        }
    }

    void onTlsHandshake(boost::beast::error_code ec) {
        if (ec) {
            return fail(ec, "tls handshake");
        }
        readRequest();
    }

    // Reads from the layer under ws_, because the WebSocket handshake has not taken place yet.
    void readRequest() {
        boost::beast::http::async_read(
            ws_.next_layer(), buffer_, request_,
            [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(boost::beast::error_code ec) {
        if (ec) {
            return fail(ec, "read request");
        }
        Handshake handshake;
        handshake.connection = id_;
        handshake.target = std::string(request_.target());
        for (const auto& field : request_) {
            std::string name(field.name_string());
            // Lower-case names make lookups independent of the client's spelling. A repeated
            // header keeps its last value: "X-A: 1" followed by "x-a: 2" leaves x-a = 2.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            handshake.headers[name] = std::string(field.value());
        }
        const bool upgrade = boost::beast::websocket::is_upgrade(request_);
        // The host sees the handshake before the delay, so a slow handshake holds back only the
        // answer. refusal_ matters only if the host says no: 401 for an upgrade request, 400 for
        // plain HTTP.
        accepted_ = host_.onHandshake(handshake, upgrade);
        refusal_ = upgrade ? boost::beast::http::status::unauthorized : boost::beast::http::status::bad_request;

        const auto delay = host_.handshakeDelay();
        if (delay.count() <= 0) {
            return respond();
        }
        delay_timer_.expires_after(delay);
        delay_timer_.async_wait([self = shared_from_this()](boost::beast::error_code wait_ec) {
            // drop() cancels the wait and so arrives here, where fail() reports it.
            if (wait_ec) {
                return self->fail(wait_ec, "handshake delay");
            }
            self->respond();
        });
    }

    void respond() {
        if (!accepted_) {
            return refuse();
        }
        namespace websocket = boost::beast::websocket;
        // The WebSocket stream has its own timers from here on; the TCP deadline left running
        // would cut off a healthy connection.
        tcp_.expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
        // Of the suggested timeouts only the handshake one remains, which also bounds the closing
        // handshake. A client may stay silent for as long as it likes, and no pings are sent to
        // it.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(boost::beast::http::field::server, "parlen-cloud");
        }));
        // Captures this, not a shared_ptr: ws_ stores the callback and is itself a member, so an
        // owning pointer would keep the session alive for good. The callback runs within a read,
        // whose handler holds the session.
        ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                host_.onPing(id_);
            }
        });
        ws_.async_accept(request_,
                         [self = shared_from_this()](boost::beast::error_code ec) { self->onAccept(ec); });
    }

    void refuse() {
        namespace http = boost::beast::http;
        response_.result(refusal_);
        response_.version(request_.version());
        response_.set(http::field::server, "parlen-cloud");
        response_.set(http::field::content_type, "text/plain");
        response_.keep_alive(false);
        response_.body() = refusal_ == http::status::unauthorized ? "authorization required\n" : "websocket only\n";
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        response_.prepare_payload();
        // The write refers to response_ until its handler runs, hence a member and not a local.
        // The socket is closed whether or not the write succeeded, and no further operation is
        // started.
        http::async_write(ws_.next_layer(), response_,
                          [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                              boost::beast::error_code ignored;
                              self->tcp_.socket().close(ignored);
                              if (ec) {
                                  return self->fail(ec, "write refusal");
                              }
                              self->finish("refused with " + std::to_string(static_cast<int>(self->refusal_)));
                          });
    }

    void onAccept(boost::beast::error_code ec) {
        if (ec) {
            return fail(ec, "accept");
        }
        // Placed after the HTTP response has gone out and before the first frame can, since
        // enqueue() discards everything until open_ is set.
        ws_.next_layer().framing();
        open_ = true;
        // Called before the first read, so the host knows the connection before any of its frames.
        host_.onOpened(shared_from_this());
        read();
    }

    // Pings and the client's close frame are processed as part of a read. Without a pending one
    // they would go unnoticed, so onRead() starts the next after each message.
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(boost::beast::error_code ec) {
        if (ec) {
            return fail(ec, "read");
        }
        ReceivedFrame frame;
        // Stamped before decoding, so that the decoder's time does not count as latency.
        frame.wall_ms = wallClockMs();
        frame.steady_us = steadyClockUs();
        frame.connection = id_;
        frame.binary = ws_.got_binary();
        std::vector<int16_t> pcm;
        if (frame.binary) {
            const auto bytes = buffer_.cdata();
            const auto* begin = static_cast<const uint8_t*>(bytes.data());
            frame.data.assign(begin, begin + bytes.size());
            // A text frame skips this, leaving opus_samples at -1 and pcm empty.
            frame.opus_samples = decoder_.decode(frame.data, pcm);
        } else {
            frame.text = boost::beast::buffers_to_string(buffer_.cdata());
        }
        // async_read appends to the buffer; without this the next message would begin with the
        // bytes of this one.
        buffer_.consume(buffer_.size());
        host_.onFrame(*this, frame, pcm);
        read();
    }

    void enqueue(Outgoing outgoing) {
        if (!open_ || closing_) {
            return;
        }
        // The host is told when a frame is queued, not when it is written. This must precede the
        // push_back, which moves the payload away.
        if (outgoing.kind != Outgoing::CLOSE) {
            host_.onSent(id_, outgoing.kind == Outgoing::BINARY, outgoing.payload);
        }
        queue_.push_back(std::move(outgoing));
        // More than one entry means a write is in flight, and onWrite() will get to this one. Of
        // three quick sends the first starts writing; the others find sizes 2 and 3 and wait.
        if (queue_.size() > 1) {
            return;
        }
        write();
    }

    void write() {
        // The entry stays at the front until onWrite(), because async_write refers to its payload.
        // Appending to a deque leaves references to its elements valid.
        auto& next = queue_.front();
        if (next.kind == Outgoing::CLOSE) {
            // From here enqueue() takes nothing more, and fail() attributes the close to the
            // backend.
            closing_ = true;
            boost::beast::websocket::close_reason reason(next.code);
            // A close frame carries at most 123 bytes of reason. (static_string's assign(pointer,
            // count) takes the count as a position, hence the string_view.)
            reason.reason.assign(boost::beast::string_view(
                next.payload.data(), std::min<std::size_t>(next.payload.size(), reason.reason.max_size())));
            ws_.async_close(reason,
                            [self = shared_from_this()](boost::beast::error_code) {
                                // The pending read reports how the connection ended.
                            });
            return;
        }
        // The setting sticks to the stream, so it is made anew for each message.
        ws_.binary(next.kind == Outgoing::BINARY);
        ws_.async_write(boost::asio::buffer(next.payload),
                        [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                            self->onWrite(ec);
                        });
    }

    void onWrite(boost::beast::error_code ec) {
        if (ec) {
            return;  // the pending read reports how the connection ended
        }
        queue_.pop_front();
        if (!queue_.empty()) {
            write();
        }
    }

    // Ends the connection's story: reported to the host once, whichever operation failed first.
    void fail(boost::beast::error_code ec, const char* what) {
        namespace websocket = boost::beast::websocket;
        std::string why;
        // Checked first, since a dropped connection also carries an error code, that of the
        // aborted operation.
        if (dropped_) {
            why = "dropped by backend";
        } else if (ec == websocket::error::closed) {
            const auto& reason = ws_.reason();
            const std::string text(reason.reason.data(), reason.reason.size());
            // For example "closed by backend (code 1000, bye)", or "closed by client (code 1001)"
            // when the reason is empty.
            why = std::string(closing_ ? "closed by backend" : "closed by client") + " (code " +
                  std::to_string(reason.code) + (text.empty() ? "" : ", " + text) + ")";
        } else {
            why = std::string(what) + ": " + ec.message();
        }
        finish(why);
    }

    // Also reached by sessions that never opened, such as a failed TLS handshake or a refusal, so
    // the host can get onClosed() without onOpened().
    void finish(const std::string& why) {
        if (reported_) {
            return;
        }
        reported_ = true;
        open_ = false;
        host_.onClosed(id_, why);
    }

    const int id_;
    SessionHost& host_;
    // tcp_ and tls_ point into the layer that ws_ owns. tls_ is null for plain TCP, which is how
    // start() chooses.
    SessionTcpStream& tcp_;
    SessionTlsStream* const tls_;
    boost::beast::websocket::stream<PongFilter<network::ErasedStream>> ws_;
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      SessionExecutor>
        delay_timer_;
    // Used for the request first, then for each message in turn.
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    boost::beast::http::status refusal_ = boost::beast::http::status::unauthorized;
    OpusUplinkDecoder decoder_;
    // The front entry is the one being written.
    std::deque<Outgoing> queue_;
    bool accepted_ = false;
    bool open_ = false;
    // Set when the close frame's turn comes, not when close() is called.
    bool closing_ = false;
    bool dropped_ = false;
    bool reported_ = false;
};

}  // namespace parlen::sim
