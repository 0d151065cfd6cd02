#pragma once

// A move-only completion handler of a read or a write, whatever the operation that waits on it.
// A stream layer that hands this to the layers below it (TLS, TCP) has their operations compiled
// once, instead of once for every composed operation of the layers above: for the WebSocket
// stream over TLS that was most of the compile time.
//
// The handler it holds runs where the lower layer completes, on that layer's executor, so every
// operation above must live on that executor too (one network thread, or one strand).

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

namespace parlen::network {

class ErasedHandler {
public:
    template <class Handler>
    explicit ErasedHandler(Handler handler) : held_(std::make_unique<Holder<Handler>>(std::move(handler))) {}

    // Called once.
    void operator()(boost::beast::error_code ec, std::size_t bytes) {
        auto held = std::move(held_);
        held->call(ec, bytes);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(boost::beast::error_code ec, std::size_t bytes) = 0;
    };
    template <class Handler>
    struct Holder : Base {
        explicit Holder(Handler h) : handler(std::move(h)) {}
        void call(boost::beast::error_code ec, std::size_t bytes) override { handler(ec, bytes); }
        Handler handler;
    };
    std::unique_ptr<Base> held_;
};

// What a layer's read_some passes down: reading into the first non-empty buffer is what
// read_some promises, and one buffer type keeps the layers below compiled once.
template <class MutableBufferSequence>
boost::asio::mutable_buffer firstNonEmptyBuffer(const MutableBufferSequence& buffers) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        first = boost::asio::mutable_buffer(*it);
        if (first.size() > 0) {
            break;
        }
    }
    return first;
}

}  // namespace parlen::network
