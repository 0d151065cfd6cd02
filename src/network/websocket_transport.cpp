#include "network/websocket_transport.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/logger.h"
#include "network/retry_backoff.h"
#include "network/websocket_connection.h"

namespace parlen::network {

namespace net = boost::asio;

namespace {

// How long stop() waits for the peer to answer the close frame.
constexpr std::chrono::seconds CLOSE_WAIT{2};
// How often the network thread stamps that it turns.
constexpr std::chrono::milliseconds PULSE_EVERY{250};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class WebSocketTransport::Impl {
public:
    explicit Impl(EventCallback callback)
        : callback_(std::move(callback)),
          retry_timer_(io_context_),
          close_timer_(io_context_),
          pulse_timer_(io_context_),
          backoff_(std::random_device{}()) {}

    void setSettings(const WebSocketSettings& settings) {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        settings_ = settings;
    }

    // Lowering the limit drops nothing already accepted; new frames are refused until enough have
    // been released.
    void setMaxQueuedFrames(std::size_t frames) { max_queued_frames_ = frames; }

    void start() {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        if (!thread_.joinable()) {
            startThread();
        }
    }

    void reconnect() {
        {
            std::lock_guard<std::mutex> lock(lifecycle_mutex_);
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
            // abort() reports before it returns, so replacing_ needs to be set only around it. An
            // open link still emits its CLOSE event, an unfinished attempt emits nothing, and
            // neither schedules a retry, as connectNow() follows here.
            if (current_ && !current_->isFinished()) {
                replacing_ = true;
                current_->abort("reconnecting");
                replacing_ = false;
            }
            attempt_ = 0;
            connectNow();
        });
    }

    ReadyState readyState() const { return ready_state_; }

    std::chrono::milliseconds stalledFor() const {
        const int64_t last = last_pulse_ns_;
        if (last == 0) {
            return std::chrono::milliseconds(0);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(steadyNs() - last));
    }

    bool send(OutgoingFrame frame) {
        if (ready_state_ != ReadyState::OPEN) {
            return false;
        }
        // Reserves a place without a lock. With a limit of 2 and one frame queued, two threads may
        // both read 1; one raises it to 2, the other's exchange fails, reloads 2 and returns
        // false.
        std::size_t queued = queued_frames_.load();
        do {
            if (queued >= max_queued_frames_) {
                return false;
            }
        } while (!queued_frames_.compare_exchange_weak(queued, queued + 1));
        frame.counted = true;
        net::post(io_context_, [this, frame = std::move(frame)]() mutable {
            // The link may have changed since the frame was accepted. One that is not open yet
            // drops the frame and reports it as undelivered, so true from send() promises no
            // delivery.
            if (current_) {
                current_->send(std::move(frame));  // releases the frame itself when the link is gone
            } else {
                onFrameReleased(false);
            }
        });
        return true;
    }

    void stop(uint16_t code, const std::string& reason) {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        if (!thread_.joinable()) {
            return;
        }
        // From here on no send is taken: a frame would only be dropped with the link.
        auto expected = ReadyState::OPEN;
        ready_state_.compare_exchange_strong(expected, ReadyState::CLOSING);
        net::post(io_context_, [this, code, reason] { beginShutdown(code, reason); });
        common::Logger::getInstance().debug("[WebSocket] Stopping (close code " + std::to_string(code) + ", " +
                                            reason + ")");
        thread_.join();
        last_pulse_ns_ = 0;
        ready_state_ = ReadyState::CLOSED;
    }

private:
    // lifecycle_mutex_ held, the network thread not running.
    void startThread() {
        // Handlers left over from an earlier run (completions of a finished link, cancelled
        // timers) find their generation gone and do nothing.
        io_context_.restart();
        stopping_ = false;
        attempt_ = 0;
        work_.emplace(net::make_work_guard(io_context_));
        ready_state_ = ReadyState::CONNECTING;
        net::post(io_context_, [this] { connectNow(); });
        last_pulse_ns_ = steadyNs();
        net::post(io_context_, [this] { pulse(); });
        thread_ = std::thread([this] { run(); });
    }

    // Network thread: stamps the time and comes back after PULSE_EVERY, until the shutdown.
    void pulse() {
        last_pulse_ns_ = steadyNs();
        pulse_timer_.expires_after(PULSE_EVERY);
        pulse_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec && !stopping_) {
                pulse();
            }
        });
    }

    void run() {
        for (;;) {
            try {
                // An exception from a handler leaves run() without stopping the context, so
                // calling it again carries on with the remaining work. A normal return ends the
                // thread.
                io_context_.run();
                return;
            } catch (const std::exception& e) {
                common::Logger::getInstance().error(std::string("[WebSocket] Network thread error: ") + e.what());
            }
        }
    }

    void emit(TransportEvent event) {
        // An exception from the callback must not skip what follows the event, such as scheduling
        // the retry or finishShutdown(), which stop() waits for.
        try {
            callback_(event);
        } catch (const std::exception& e) {
            common::Logger::getInstance().error(std::string("[WebSocket] Event handler failed: ") + e.what());
        }
    }

    WebSocketSettings currentSettings() const {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        return settings_;
    }

    // Network thread only from here on.

    void connectNow() {
        // A retry wait that had already expired when the shutdown cancelled the timer still gets
        // here.
        if (stopping_) {
            return;
        }
        ready_state_ = ReadyState::CONNECTING;
        // From here on the callbacks of the previous link no longer match. That link has finished
        // by now, and its pending operations keep it alive after current_ lets go of it.
        ++generation_;
        current_ = std::make_shared<WebSocketConnection>(io_context_, currentSettings(), handlersFor(generation_));
        current_->run();
    }

    WebSocketConnection::Handlers handlersFor(uint64_t generation) {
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
        handlers.pong = [this, generation] {
            if (generation == generation_) {
                pong_seen_ = true;
            }
            TransportEvent event;
            event.type = TransportEvent::Type::PONG;
            emit(std::move(event));
        };
        handlers.silent = [this, generation] {
            if (generation == generation_) {
                TransportEvent event;
                event.type = TransportEvent::Type::PONG_TIMEOUT;
                emit(std::move(event));
            }
        };
        handlers.closed = [this, generation](uint16_t code, const std::string& reason) {
            onClosed(generation, code, reason);
        };
        handlers.failed = [this, generation](const std::string& reason) { onFailed(generation, reason); };
        handlers.frame_released = [this](bool delivered) { onFrameReleased(delivered); };
        return handlers;
    }

    void onFrameReleased(bool delivered) {
        --queued_frames_;
        if (!delivered) {
            ++discarded_frames_;
        }
    }

    // Reading resets the count, so each loss is reported in one event. If abort() ends a link with
    // three frames waiting and one in flight, CLOSE reports 3; the fourth, if its write is cut
    // off, goes into the next OPEN.
    uint64_t takeDiscardedFrames() { return std::exchange(discarded_frames_, 0); }

    void onOpened(uint64_t generation) {
        if (generation != generation_) {
            return;
        }
        // The count of attempts goes on: only a link that proves healthy resets it (onClosed).
        opened_at_ = std::chrono::steady_clock::now();
        pong_seen_ = false;
        ready_state_ = ReadyState::OPEN;
        TransportEvent event;
        event.type = TransportEvent::Type::OPEN;
        event.discarded_frames = takeDiscardedFrames();
        emit(std::move(event));
    }

    void onClosed(uint64_t generation, uint16_t code, const std::string& reason) {
        if (generation != generation_) {
            return;
        }
        ready_state_ = ReadyState::CLOSED;
        TransportEvent event;
        event.type = TransportEvent::Type::CLOSE;
        event.close_code = code;
        event.reason = reason;
        event.discarded_frames = takeDiscardedFrames();
        emit(std::move(event));
        if (stopping_) {
            return finishShutdown();
        }
        if (!replacing_) {
            if (wasHealthy()) {
                attempt_ = 0;
            }
            scheduleRetry();
        }
    }

    // The link that has just closed stayed up long enough and answered a ping.
    bool wasHealthy() const {
        const WebSocketSettings settings = currentSettings();
        const bool answered = pong_seen_ || settings.ping_interval.count() == 0;
        return answered && std::chrono::steady_clock::now() - opened_at_ >= settings.healthy_after;
    }

    void onFailed(uint64_t generation, const std::string& reason) {
        if (generation != generation_) {
            return;
        }
        ready_state_ = ReadyState::CLOSED;
        if (stopping_) {
            return finishShutdown();
        }
        if (replacing_) {
            return;  // given up for a new attempt, not failed
        }
        TransportEvent event;
        event.type = TransportEvent::Type::ERROR;
        event.reason = reason;
        // 0 for a first attempt, 1 for the first retry: the count goes up only in scheduleRetry().
        event.attempt = attempt_;
        emit(std::move(event));
        scheduleRetry();
    }

    void scheduleRetry() {
        const WebSocketSettings settings = currentSettings();
        ++attempt_;
        const auto delay = backoff_.delayBefore(attempt_, settings.retry_delays, settings.retry_jitter);
        retry_timer_.expires_after(delay);
        // A retry brought forward by reconnect() starts a new generation; this wait then lapses.
        retry_timer_.async_wait([this, generation = generation_](boost::system::error_code ec) {
            if (!ec && generation == generation_) {
                connectNow();
            }
        });
        TransportEvent event;
        event.type = TransportEvent::Type::RETRY;
        event.attempt = attempt_;
        event.delay = delay;
        emit(std::move(event));
    }

    void beginShutdown(uint16_t code, const std::string& reason) {
        stopping_ = true;
        retry_timer_.cancel();
        pulse_timer_.cancel();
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
    // limit that outlives an aborted handshake, so the network thread is told to end now instead
    // of when the last timer runs out.
    void finishShutdown() {
        close_timer_.cancel();
        io_context_.stop();
    }

    const EventCallback callback_;

    // Separate from lifecycle_mutex_, which stop() holds while it joins: the network thread also
    // reads the settings and would block on that one.
    mutable std::mutex settings_mutex_;
    WebSocketSettings settings_;

    std::atomic<ReadyState> ready_state_{ReadyState::CLOSED};
    std::atomic<std::size_t> queued_frames_{0};
    std::atomic<std::size_t> max_queued_frames_{DEFAULT_MAX_QUEUED_FRAMES};
    // When the network thread last came round to pulse(); 0 while it does not run.
    std::atomic<int64_t> last_pulse_ns_{0};

    std::mutex lifecycle_mutex_;  // start, reconnect, stop

    // Declared before everything that does I/O on it, so that it is destroyed last.
    net::io_context io_context_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;

    // Network thread only (or the caller of start() while no network thread runs).
    net::steady_timer retry_timer_;
    net::steady_timer close_timer_;
    net::steady_timer pulse_timer_;
    std::shared_ptr<WebSocketConnection> current_;
    uint64_t generation_ = 0;
    uint32_t attempt_ = 0;
    RetryBackoff backoff_;
    std::chrono::steady_clock::time_point opened_at_;  // of the current link
    bool pong_seen_ = false;                           // on the current link
    uint64_t discarded_frames_ = 0;
    bool stopping_ = false;
    bool replacing_ = false;  // reconnect() is ending the current link or attempt

    std::thread thread_;
};

WebSocketTransport::WebSocketTransport(EventCallback callback) : impl_(std::make_unique<Impl>(std::move(callback))) {}

WebSocketTransport::~WebSocketTransport() {
    // Joins the thread before impl_ is destroyed, as the posted work and the handlers hold a plain
    // pointer to it.
    stop();
}

void WebSocketTransport::setSettings(const WebSocketSettings& settings) {
    impl_->setSettings(settings);
}

void WebSocketTransport::setMaxQueuedFrames(std::size_t frames) {
    impl_->setMaxQueuedFrames(frames);
}

void WebSocketTransport::start() {
    impl_->start();
}

void WebSocketTransport::reconnect() {
    impl_->reconnect();
}

WebSocketTransport::ReadyState WebSocketTransport::getReadyState() const {
    return impl_->readyState();
}

std::chrono::milliseconds WebSocketTransport::stalledFor() const {
    return impl_->stalledFor();
}

bool WebSocketTransport::sendText(const std::string& text) {
    return impl_->send(OutgoingFrame{OutgoingFrame::Kind::TEXT, text, 0, true});
}

bool WebSocketTransport::sendBinary(const std::vector<uint8_t>& data) {
    return impl_->send(OutgoingFrame{OutgoingFrame::Kind::BINARY, std::string(data.begin(), data.end()), 0, true});
}

void WebSocketTransport::stop(uint16_t code, const std::string& reason) {
    impl_->stop(code, reason);
}

}  // namespace parlen::network
