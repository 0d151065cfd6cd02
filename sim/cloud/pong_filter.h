#pragma once

// A stream layer under the server's WebSocket stream that can hold back the pong frames the
// WebSocket stream writes on its own for every ping: Beast always answers pings, and a backend
// that does not answer is one of the faults the service must survive.
//
// Everything else passes through unchanged. Frames are tracked only after framing() has been
// called, so the HTTP upgrade exchange is never inspected. Used on one strand only, which is
// also where every completion runs.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "network/erased_handler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace parlen::sim {

template <class NextLayer>
class PongFilter {
public:
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit PongFilter(const std::atomic<bool>& answer_pings, Args&&... args)
        : answer_pings_(answer_pings), next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // From now on outgoing bytes are WebSocket frames. Call once the upgrade has been written.
    void framing() { framing_ = true; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_initiate<ReadHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto completion, const MutableBufferSequence& into) {
                next_.async_read_some(network::firstNonEmptyBuffer(into),
                                      network::ErasedHandler(std::move(completion)));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto completion, const ConstBufferSequence& data) {
                const std::size_t offered = boost::asio::buffer_size(data);
                auto kept = std::make_shared<std::vector<uint8_t>>();
                kept->reserve(offered);
                for (auto it = boost::asio::buffer_sequence_begin(data); it != boost::asio::buffer_sequence_end(data);
                     ++it) {
                    boost::asio::const_buffer piece(*it);
                    const auto* bytes = static_cast<const uint8_t*>(piece.data());
                    if (framing_) {
                        filter(bytes, piece.size(), *kept);
                    } else {
                        kept->insert(kept->end(), bytes, bytes + piece.size());
                    }
                }
                writeKept(std::move(kept), offered, network::ErasedHandler(std::move(completion)));
            },
            handler, buffers);
    }

private:
    static constexpr uint8_t PONG_OPCODE = 0x0A;

    // Not a template: the write below, through every layer under this one, is compiled once
    // whatever operation of the layers above it completes.
    void writeKept(std::shared_ptr<std::vector<uint8_t>> kept, std::size_t offered, network::ErasedHandler done) {
        if (kept->empty()) {
            boost::asio::post(get_executor(),
                              boost::beast::bind_front_handler(std::move(done), boost::beast::error_code{}, offered));
            return;
        }
        // The caller is told that everything it offered was written; the held-back bytes were
        // never meant to reach the peer.
        auto& bytes = *kept;
        boost::asio::async_write(next_, boost::asio::buffer(bytes),
                                 [kept = std::move(kept), offered, done = std::move(done)](boost::beast::error_code ec,
                                                                                          std::size_t) mutable {
                                     done(ec, ec ? std::size_t{0} : offered);
                                 });
    }

    // Walks the outgoing byte stream frame by frame; a frame's bytes are kept unless it is a pong
    // and pongs are not being answered. Frames may be split across calls at any byte.
    void filter(const uint8_t* bytes, std::size_t size, std::vector<uint8_t>& kept) {
        std::size_t at = 0;
        while (at < size) {
            if (payload_left_ > 0) {
                const auto take = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, size - at));
                if (!dropping_) {
                    kept.insert(kept.end(), bytes + at, bytes + at + take);
                }
                payload_left_ -= take;
                at += take;
                continue;
            }
            header_.push_back(bytes[at++]);
            if (header_.size() < 2 || header_.size() < headerSize()) {
                continue;
            }
            payload_left_ = payloadLength();
            dropping_ = (header_[0] & 0x0F) == PONG_OPCODE && !answer_pings_.load();
            if (!dropping_) {
                kept.insert(kept.end(), header_.begin(), header_.end());
            }
            header_.clear();
        }
    }

    std::size_t headerSize() const {
        const uint8_t length_code = header_[1] & 0x7F;
        const std::size_t extended = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
        const std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
        return 2 + extended + mask;
    }

    uint64_t payloadLength() const {
        const uint8_t length_code = header_[1] & 0x7F;
        if (length_code < 126) {
            return length_code;
        }
        const std::size_t bytes = length_code == 126 ? 2 : 8;
        uint64_t length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            length = (length << 8) | header_[2 + i];
        }
        return length;
    }

    const std::atomic<bool>& answer_pings_;
    NextLayer next_;
    bool framing_ = false;
    std::vector<uint8_t> header_;
    uint64_t payload_left_ = 0;
    bool dropping_ = false;
};

template <class NextLayer>
void teardown(boost::beast::role_type role, PongFilter<NextLayer>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PongFilter<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace parlen::sim
