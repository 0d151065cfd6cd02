#include "network/websocket_transport.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/logger.h"

namespace parlen::network {

namespace net = boost::asio;

namespace {

constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{250};
constexpr std::chrono::milliseconds MAX_RETRY_DELAY{3000};
// How long stop() waits for the peer to answer the close frame.
constexpr std::chrono::seconds CLOSE_WAIT{2};

}  // namespace

WebSocketTransport::WebSocketTransport(EventCallback callback)
    : callback_(std::move(callback)),
      retry_timer_(io_context_),
      close_timer_(io_context_),
      retry_delay_(FIRST_RETRY_DELAY) {}

WebSocketTransport::~WebSocketTransport() {
    stop();
}

void WebSocketTransport::setUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.url = url;
}

void WebSocketTransport::setPingInterval(std::chrono::seconds interval) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.ping_interval = interval;
}

void WebSocketTransport::setHandshakeTimeout(std::chrono::seconds timeout) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.handshake_timeout = timeout;
}

void WebSocketTransport::setExtraHeaders(const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.extra_headers = headers;
}

void WebSocketTransport::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.ca_file = path;
}

void WebSocketTransport::setMaxMessageSize(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.max_message_bytes = bytes;
}

void WebSocketTransport::setMaxQueuedFrames(std::size_t frames) {
    max_queued_frames_ = frames;
}

bool WebSocketTransport::start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (stopped_) {
        return false;
    }
    if (!thread_.joinable()) {
        startThread();
    }
    return true;
}

void WebSocketTransport::startThread() {
    work_.emplace(net::make_work_guard(io_context_));
    ready_state_ = ReadyState::CONNECTING;
    net::post(io_context_, [this] { connectNow(); });
    thread_ = std::thread([this] { run(); });
}

void WebSocketTransport::reconnect() {
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        if (stopped_) {
            return;
        }
        if (!thread_.joinable()) {
            startThread();
            return;
        }
    }
    // Whoever polls the ready state must not take the stale link for the new one.
    auto expected = ReadyState::OPEN;
    ready_state_.compare_exchange_strong(expected, ReadyState::CLOSING);
    net::post(io_context_, [this] {
        if (stopping_) {
            return;
        }
        if (current_ && !current_->isFinished()) {
            if (!current_->isOpen()) {
                return;  // an attempt is under way
            }
            current_->abort("reconnecting");
        }
        retry_delay_ = FIRST_RETRY_DELAY;
        connectNow();
    });
}

WebSocketTransport::ReadyState WebSocketTransport::getReadyState() const {
    return ready_state_;
}

bool WebSocketTransport::sendText(const std::string& text) {
    return send(OutgoingFrame{OutgoingFrame::Kind::TEXT, text, 0});
}

bool WebSocketTransport::sendBinary(const std::vector<uint8_t>& data) {
    return send(OutgoingFrame{OutgoingFrame::Kind::BINARY, std::string(data.begin(), data.end()), 0});
}

bool WebSocketTransport::send(OutgoingFrame frame) {
    if (ready_state_ != ReadyState::OPEN) {
        return false;
    }
    std::size_t queued = queued_frames_.load();
    do {
        if (queued >= max_queued_frames_) {
            return false;
        }
    } while (!queued_frames_.compare_exchange_weak(queued, queued + 1));
    net::post(io_context_, [this, frame = std::move(frame)]() mutable {
        if (current_) {
            current_->send(std::move(frame));  // releases the frame itself when the link is gone
        } else {
            --queued_frames_;
        }
    });
    return true;
}

void WebSocketTransport::stop(uint16_t code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    stopped_ = true;
    if (!thread_.joinable()) {
        return;
    }
    net::post(io_context_, [this, code, reason] { beginShutdown(code, reason); });
    thread_.join();
    ready_state_ = ReadyState::CLOSED;
}

void WebSocketTransport::run() {
    for (;;) {
        try {
            io_context_.run();
            return;
        } catch (const std::exception& e) {
            common::Logger::getInstance().error(std::string("[WebSocket] Network thread error: ") + e.what());
        }
    }
}

void WebSocketTransport::emit(TransportEvent event) {
    try {
        callback_(event);
    } catch (const std::exception& e) {
        common::Logger::getInstance().error(std::string("[WebSocket] Event handler failed: ") + e.what());
    }
}

void WebSocketTransport::connectNow() {
    if (stopping_) {
        return;
    }
    WebSocketSettings settings;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        settings = settings_;
    }
    ready_state_ = ReadyState::CONNECTING;
    ++generation_;
    current_ = std::make_shared<WebSocketConnection>(io_context_, std::move(settings), handlersFor(generation_));
    current_->run();
}

WebSocketConnection::Handlers WebSocketTransport::handlersFor(uint64_t generation) {
    WebSocketConnection::Handlers handlers;
    handlers.opened = [this, generation] { onOpened(generation); };
    handlers.received = [this](bool binary, std::string payload, std::size_t wire_size) {
        TransportEvent event;
        event.type = TransportEvent::Type::MESSAGE;
        event.binary = binary;
        event.payload = std::move(payload);
        event.wire_size = wire_size;
        emit(std::move(event));
    };
    handlers.pong = [this] {
        TransportEvent event;
        event.type = TransportEvent::Type::PONG;
        emit(std::move(event));
    };
    handlers.closed = [this, generation](uint16_t code, const std::string& reason) {
        onClosed(generation, code, reason);
    };
    handlers.failed = [this, generation](const std::string& reason) { onFailed(generation, reason); };
    handlers.frame_released = [this] { --queued_frames_; };
    return handlers;
}

void WebSocketTransport::onOpened(uint64_t generation) {
    if (generation != generation_) {
        return;
    }
    retry_delay_ = FIRST_RETRY_DELAY;
    ready_state_ = ReadyState::OPEN;
    TransportEvent event;
    event.type = TransportEvent::Type::OPEN;
    emit(std::move(event));
}

void WebSocketTransport::onClosed(uint64_t generation, uint16_t code, const std::string& reason) {
    if (generation != generation_) {
        return;
    }
    ready_state_ = ReadyState::CLOSED;
    TransportEvent event;
    event.type = TransportEvent::Type::CLOSE;
    event.close_code = code;
    event.reason = reason;
    emit(std::move(event));
    if (stopping_) {
        return finishShutdown();
    }
    scheduleRetry();
}

void WebSocketTransport::onFailed(uint64_t generation, const std::string& reason) {
    if (generation != generation_) {
        return;
    }
    ready_state_ = ReadyState::CLOSED;
    if (stopping_) {
        return finishShutdown();
    }
    TransportEvent event;
    event.type = TransportEvent::Type::ERROR;
    event.reason = reason;
    emit(std::move(event));
    scheduleRetry();
}

void WebSocketTransport::scheduleRetry() {
    retry_timer_.expires_after(retry_delay_);
    retry_delay_ = std::min(retry_delay_ * 2, MAX_RETRY_DELAY);
    // A retry brought forward by reconnect() starts a new generation; this wait then lapses.
    retry_timer_.async_wait([this, generation = generation_](boost::system::error_code ec) {
        if (!ec && generation == generation_) {
            connectNow();
        }
    });
}

void WebSocketTransport::beginShutdown(uint16_t code, const std::string& reason) {
    stopping_ = true;
    retry_timer_.cancel();
    work_.reset();
    if (!current_ || current_->isFinished()) {
        return finishShutdown();
    }
    if (!current_->isOpen()) {
        current_->abort("stopped");
        return;
    }
    ready_state_ = ReadyState::CLOSING;
    current_->close(code, reason);
    close_timer_.expires_after(CLOSE_WAIT);
    close_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && current_) {
            current_->abort("no answer to the close frame");
        }
    });
}

// The link has ended. Beast's WebSocket stream keeps a timer of its own for the handshake time
// limit that outlives an aborted handshake, so the network thread is told to end now instead of
// when the last timer runs out.
void WebSocketTransport::finishShutdown() {
    close_timer_.cancel();
    io_context_.stop();
}

}  // namespace parlen::network
