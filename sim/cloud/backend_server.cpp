/*
 * Accepts WebSocket clients, plain or over TLS, and passes on what happens on their connections.
 * One network thread runs the io_context; once it has started, the acceptor is touched only there,
 * so setRefusing() and stop() post their work to it and wait. An accepted socket becomes a session
 * that gets a reference to this server, and the on... methods pass its events to the recorder
 * first and then to the observers. mutex_ guards the two connection lists, observers_mutex_ the
 * observer list. start() works once; after that, restart() stops the server and listens again on
 * the same port.
 */
#include "backend_server.h"

#include "downlink_messages.h"
#include "frame_recorder.h"
#include "session_start.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>

namespace parlen::sim {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Asio opens its sockets without close-on-exec. The processes that tests start next to the
// backend (parlen itself, paplay) would inherit them and keep them open: a closed listening
// socket would go on accepting and holding the port, a dropped connection would stay up.
void closeOnExec(int descriptor) {
    // The flags are read first so that setting FD_CLOEXEC keeps the others.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

// TLS is on only when both the certificate and the key file are given. The 1 passed to the
// io_context is a concurrency hint: a single thread runs it.
BackendServer::BackendServer(const CloudBackendOptions& options, FrameRecorder& recorder)
    : options_(options),
      tls_(!options.tls_cert_file.empty() && !options.tls_key_file.empty()),
      recorder_(recorder),
      answer_pings_(options.answer_pings),
      handshake_delay_ms_(options.handshake_delay.count()),
      ssl_context_(net::ssl::context::tls_server),
      io_context_(1),
      acceptor_(io_context_) {}

// A std::thread destroyed while still joinable ends the program, so the network thread must be
// joined first. After an earlier stop() this does nothing.
BackendServer::~BackendServer() {
    stop();
}

bool BackendServer::start() {
    if (started_) {
        return false;
    }
    // Set before anything can fail, so a failed start() cannot be repeated on the same object.
    started_ = true;
    if (tls_) {
        boost::system::error_code ec;
        ssl_context_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                                 net::ssl::context::no_sslv3);
        ssl_context_.use_certificate_chain_file(options_.tls_cert_file, ec);
        if (!ec) {
            ssl_context_.use_private_key_file(options_.tls_key_file, net::ssl::context::pem, ec);
        }
        if (ec) {
            std::cerr << "[cloud] cannot load the TLS certificate or key: " << ec.message() << "\n";
            return false;
        }
    }
    return listen(options_.port);
}

bool BackendServer::restart() {
    if (!started_ || port_ == 0) {
        return false;
    }
    stop();
    // Uses the port actually bound, not the one in the options. If port 0 was asked for and the
    // system chose 40123, the restarted server is again on 40123 and clients find it at the same
    // address.
    return listen(port_);
}

bool BackendServer::listen(uint16_t port) {
    if (!openAcceptor(port)) {
        return false;
    }
    // Read back from the socket because a requested port 0 is replaced by one the system picks.
    port_ = acceptor_.local_endpoint().port();
    refusing_ = false;
    io_context_.restart();  // after an earlier run ran out of work
    // Keeps run() from returning while there is nothing to do, for example while refusing with no
    // connection open. stop() releases it.
    work_.emplace(net::make_work_guard(io_context_));
    // The first accept is set up before the thread exists, so it needs no posting.
    doAccept();
    network_thread_ = std::thread([this] { runNetwork(); });
    return true;
}

// Each step runs only if the ones before it left ec clear, and the address is reusable only if
// that option is set before bind. On failure the acceptor is closed again, so a later call can
// open it afresh.
bool BackendServer::openAcceptor(uint16_t port) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(options_.host, ec);
    if (ec) {
        std::cerr << "[cloud] bad listening address " << options_.host << ": " << ec.message() << "\n";
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        closeOnExec(acceptor_.native_handle());
        // A restarted backend takes its port back while the old connections linger in TIME_WAIT.
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::cerr << "[cloud] cannot listen on " << options_.host << ":" << port << ": " << ec.message() << "\n";
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

// Closes or reopens the listening socket; connections already accepted stay up. Returns once the
// change has been applied. Must not be called on the network thread, for instance from an
// observer: it would wait for a handler that this same thread has to run.
void BackendServer::setRefusing(bool refuse) {
    if (!network_thread_.joinable()) {
        return;
    }
    std::promise<void> applied;
    // Capturing applied by reference works because the caller stays in wait() below until the
    // handler has set it.
    net::post(io_context_, [this, refuse, &applied] {
        // Asking for the state already in force does nothing; opening an acceptor that is already
        // open would fail.
        if (refuse != refusing_) {
            refusing_ = refuse;
            if (refuse) {
                boost::system::error_code ignored;
                acceptor_.close(ignored);  // the pending accept ends with operation_aborted
            } else if (openAcceptor(port_)) {
                doAccept();
            }
        }
        applied.set_value();
    });
    applied.get_future().wait();
}

// Does nothing when no network thread runs, so it can be called repeatedly. It joins that thread
// and so must not be called on it.
void BackendServer::stop() {
    if (!network_thread_.joinable()) {
        return;
    }
    // Once the acceptor and every connection are closed, their handlers finish with
    // operation_aborted and run() runs out of work.
    net::post(io_context_, [this] {
        work_.reset();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        std::vector<std::shared_ptr<BackendConnection>> connections;
        {
            // Collects owning pointers under the lock and drops the connections after releasing
            // it, so no connection code runs with mutex_ held. live_ is used rather than open_
            // because it also holds connections whose handshake has not finished; one left open
            // would keep run() from ending.
            std::lock_guard lock(mutex_);
            for (const auto& weak : live_) {
                if (auto connection = weak.lock()) {
                    connections.push_back(std::move(connection));
                }
            }
        }
        for (const auto& connection : connections) {
            connection->drop();
        }
    });
    network_thread_.join();
}

// The pointer is not owned: the observer must be removed before it is destroyed. One added twice
// is called twice per event.
void BackendServer::addObserver(BackendObserver* observer) {
    std::lock_guard lock(observers_mutex_);
    observers_.push_back(observer);
}

// notify() holds the same mutex during its calls, so this waits for a running notification, and
// afterwards the observer is not called again. Removes all entries of this pointer.
void BackendServer::removeObserver(BackendObserver* observer) {
    std::lock_guard lock(observers_mutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <class Call>
void BackendServer::notify(Call call) {
    // Held across all the calls, so a slow observer delays the others and the network thread with
    // them.
    std::lock_guard lock(observers_mutex_);
    for (auto* observer : observers_) {
        call(*observer);
    }
}

void BackendServer::runNetwork() {
    // Exceptions stop here: a throwing observer costs its event, not the backend.
    while (true) {
        try {
            // After an exception run() may be called again without restart(), and it goes on with
            // the handlers still queued. A normal return means that the work guard is gone and no
            // handler is left.
            io_context_.run();
            return;
        } catch (const std::exception& error) {
            std::cerr << "[cloud] network thread: " << error.what() << "\n";
        }
    }
}

void BackendServer::doAccept() {
    // Gives the coming socket a strand of its own, which keeps the handlers of one connection in
    // sequence. One accept is pending at a time; onAccept() asks for the next.
    acceptor_.async_accept(net::make_strand(io_context_),
                           [this](boost::system::error_code ec, SessionSocket socket) {
                               onAccept(ec, std::move(socket));
                           });
}

void BackendServer::onAccept(boost::system::error_code ec, SessionSocket socket) {
    // The is_open() test covers an accept that had already succeeded when the acceptor was closed:
    // its socket is discarded. Returning without a new accept is also what lets run() finish after
    // stop().
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    // Any other accept error costs only that connection; the server goes on accepting.
    if (!ec) {
        closeOnExec(socket.native_handle());
        const int id = ++next_connection_;
        auto connection = tls_ ? startTlsSession(id, *this, std::move(socket), ssl_context_)
                               : startPlainSession(id, *this, std::move(socket));
        std::lock_guard lock(mutex_);
        // live_ holds weak pointers, so the server does not keep a connection alive. Clearing out
        // the expired ones at each accept stops the list from growing with every client that ever
        // came.
        live_.erase(std::remove_if(live_.begin(), live_.end(), [](const auto& weak) { return weak.expired(); }),
                    live_.end());
        live_.push_back(connection);
    }
    doAccept();
}

// open_ is in order of opening, so the search runs from the back. With 1, 2 and 3 listed and 3
// already destroyed, it returns 2; with none left, a null pointer.
std::shared_ptr<BackendConnection> BackendServer::newestConnection() const {
    std::lock_guard lock(mutex_);
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (auto connection = it->second.lock()) {
            return connection;
        }
    }
    return nullptr;
}

bool BackendServer::isClientConnected() const {
    return newestConnection() != nullptr;
}

std::chrono::milliseconds BackendServer::handshakeDelay() const {
    return std::chrono::milliseconds(handshake_delay_ms_.load());
}

bool BackendServer::onHandshake(Handshake& handshake, bool upgrade) {
    bool authorized = true;
    // Without an expected token everyone is authorized. Otherwise the whole header value must
    // match, including a scheme word: for the token "Bearer abc", a header of just "abc" is
    // refused.
    if (!options_.expected_token.empty()) {
        const auto it = handshake.headers.find("authorization");
        authorized = it != handshake.headers.end() && it->second == options_.expected_token;
    }
    // Decided before recording and notifying, so both see the outcome. A request that is not an
    // upgrade is refused even with the right token.
    handshake.accepted = upgrade && authorized;
    recorder_.addHandshake(handshake);
    notify([&](BackendObserver& observer) { observer.onHandshake(handshake); });
    return handshake.accepted;
}

void BackendServer::onOpened(const std::shared_ptr<BackendConnection>& connection) {
    {
        // Listed before the observers hear of it, so one that sends from onOpened() already finds
        // this connection. The lock ends before notify() because such a send needs mutex_ itself.
        std::lock_guard lock(mutex_);
        open_.emplace_back(connection->id(), connection);
    }
    recorder_.addOpened(connection->id());
    notify([&](BackendObserver& observer) { observer.onOpened(connection->id()); });
}

void BackendServer::onClosed(int connection, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // A connection that closes without having opened has no entry, and nothing is erased.
        open_.erase(std::remove_if(open_.begin(), open_.end(),
                                   [connection](const auto& entry) { return entry.first == connection; }),
                    open_.end());
    }
    recorder_.addClosed(connection, why);
    notify([&](BackendObserver& observer) { observer.onClosed(connection, why); });
}

void BackendServer::onFrame(BackendConnection& from, const ReceivedFrame& frame, const std::vector<int16_t>& pcm) {
    recorder_.addFrame(frame);
    notify([&](BackendObserver& observer) { observer.onReceived(frame, pcm); });
    if (!frame.binary && options_.auto_hello && hasType(frame.text, "hello")) {
        // Answers the connection the hello came from, which need not be the newest one. The
        // observers have been told by then, so they see the hello before the reply is queued.
        from.send(false, helloReply(frame.connection));
    }
}

void BackendServer::onPing(int connection) {
    recorder_.addPing(connection);
    // Reports the setting at this moment.
    notify([&](BackendObserver& observer) { observer.onPing(connection, answer_pings_.load()); });
}

void BackendServer::onSent(int connection, bool binary, const std::string& payload) {
    // A binary payload is represented only by its size; its bytes do not reach the observers.
    const std::string text = binary ? std::string() : payload;
    notify([&](BackendObserver& observer) { observer.onSent(connection, binary, text, payload.size()); });
}

}  // namespace parlen::sim
