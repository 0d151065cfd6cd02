#pragma once

// The byte stream under a WebSocket stream: TCP or TLS over TCP, chosen at run time. The
// WebSocket stream is compiled once over this instead of once per kind of stream, and the layers
// below see one handler type per direction (see ErasedHandler). The service's transport and the
// local backend's sessions both stand on it.
//
// Like the layers it holds, it is used on one thread (the service's network thread) or one
// strand (a backend session's).

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "network/erased_handler.h"

namespace parlen::network {

class ErasedStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    // What one write passes down: the first non-empty buffers offered, as many as fit (a write_some
    // may write less than it was offered), the rest empty. Fixed, so that a write allocates nothing.
    using WriteBuffers = std::array<boost::asio::const_buffer, 16>;

    class Layer {
    public:
        virtual ~Layer() = default;
        virtual executor_type executor() = 0;
        virtual void readSome(boost::asio::mutable_buffer into, ErasedHandler done) = 0;
        virtual void writeSome(const WriteBuffers& data, ErasedHandler done) = 0;
        // The end of the WebSocket closing handshake: for TLS the TLS shutdown, then TCP's.
        virtual void teardown(boost::beast::role_type role, ErasedHandler done) = 0;
        // At once, cancelling what is pending.
        virtual void close() = 0;
    };

    // Holds any stream whose executor converts to Asio's type-erased one; its owner reaches it
    // through `stream`.
    template <class Stream>
    class LayerOf;

    explicit ErasedStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

    executor_type get_executor() { return layer_->executor(); }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_initiate<ReadHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto done, const MutableBufferSequence& into) {
                layer_->readSome(firstNonEmptyBuffer(into), ErasedHandler(std::move(done)));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto done, const ConstBufferSequence& data) {
                WriteBuffers pieces;
                std::size_t count = 0;
                for (auto it = boost::asio::buffer_sequence_begin(data);
                     it != boost::asio::buffer_sequence_end(data) && count < pieces.size(); ++it) {
                    const boost::asio::const_buffer piece(*it);
                    if (piece.size() > 0) {
                        pieces[count++] = piece;
                    }
                }
                layer_->writeSome(pieces, ErasedHandler(std::move(done)));
            },
            handler, buffers);
    }

    // Found by the WebSocket stream when its own time limit runs out.
    friend void beast_close_socket(ErasedStream& stream) { stream.layer_->close(); }

    template <class TeardownHandler>
    friend void async_teardown(boost::beast::role_type role, ErasedStream& stream, TeardownHandler&& handler) {
        stream.layer_->teardown(role,
                                ErasedHandler([handler = std::forward<TeardownHandler>(handler)](
                                                  boost::beast::error_code ec, std::size_t) mutable { handler(ec); }));
    }

private:
    std::unique_ptr<Layer> layer_;
};

template <class Stream>
class ErasedStream::LayerOf : public ErasedStream::Layer {
public:
    template <class... Args>
    explicit LayerOf(Args&&... args) : stream(std::forward<Args>(args)...) {}

    executor_type executor() override { return stream.get_executor(); }

    void readSome(boost::asio::mutable_buffer into, ErasedHandler done) override {
        stream.async_read_some(into, std::move(done));
    }

    void writeSome(const WriteBuffers& data, ErasedHandler done) override {
        stream.async_write_some(data, std::move(done));
    }

    void teardown(boost::beast::role_type role, ErasedHandler done) override {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream, [done = std::move(done)](boost::beast::error_code ec) mutable { done(ec, 0); });
    }

    void close() override { boost::beast::get_lowest_layer(stream).close(); }

    Stream stream;
};

}  // namespace parlen::network
