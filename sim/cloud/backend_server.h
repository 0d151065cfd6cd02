#pragma once

// The network side of the backend: the listening socket, the accepted connections and the one
// network thread that runs all of them. Owns that thread: start() and restart() create it, stop()
// and the destructor end and join it.

#include "backend_observer.h"
#include "backend_types.h"
#include "session_host.h"
#include "session_start.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parlen::sim {

class BackendConnection;
class FrameRecorder;

class BackendServer : public SessionHost {
public:
    // recorder must outlive the server.
    BackendServer(const CloudBackendOptions& options, FrameRecorder& recorder);
    ~BackendServer() override;
    BackendServer(const BackendServer&) = delete;
    BackendServer& operator=(const BackendServer&) = delete;

    // Loads the certificate (when TLS), binds, listens and starts the network thread. Once.
    bool start();
    // After start(): stops as stop() does and listens again on the same port, with the same
    // recorder and connection numbers going on.
    bool restart();
    void stop();
    // true: closes the listening socket, so that connection attempts are refused as by a host
    // where nothing listens; open connections stay. false: listens again on the same port. Takes
    // effect before it returns; not from the network thread.
    void setRefusing(bool refuse);
    uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    bool started() const { return started_; }

    // The most recently opened connection that is still open; null when there is none.
    std::shared_ptr<BackendConnection> newestConnection() const;
    bool isClientConnected() const;
    void setAnswerPings(bool answer) { answer_pings_ = answer; }
    void setHandshakeDelay(std::chrono::milliseconds delay) { handshake_delay_ms_ = delay.count(); }
    void addObserver(BackendObserver* observer);
    // Returns once no call into the observer is in progress; none follows.
    void removeObserver(BackendObserver* observer);

    // SessionHost, on the network thread.
    const std::atomic<bool>& answerPings() const override { return answer_pings_; }
    std::chrono::milliseconds handshakeDelay() const override;
    bool onHandshake(Handshake& handshake, bool upgrade) override;
    void onOpened(const std::shared_ptr<BackendConnection>& connection) override;
    void onClosed(int connection, const std::string& why) override;
    void onFrame(BackendConnection& from, const ReceivedFrame& frame, const std::vector<int16_t>& pcm) override;
    void onPing(int connection) override;
    void onSent(int connection, bool binary, const std::string& payload) override;

private:
    bool listen(uint16_t port);
    bool openAcceptor(uint16_t port);  // reports its own failure
    void doAccept();
    void onAccept(boost::system::error_code ec, SessionSocket socket);
    void runNetwork();
    template <class Call>
    void notify(Call call);

    const CloudBackendOptions options_;
    const bool tls_;
    FrameRecorder& recorder_;
    std::atomic<bool> answer_pings_;
    std::atomic<long long> handshake_delay_ms_;
    std::mutex observers_mutex_;  // held while an observer is called
    std::vector<BackendObserver*> observers_;

    mutable std::mutex mutex_;  // guards the two lists; never held while calling out
    std::vector<std::weak_ptr<BackendConnection>> live_;
    std::vector<std::pair<int, std::weak_ptr<BackendConnection>>> open_;
    int next_connection_ = 0;  // network thread only

    // Declared after everything the connections use, so that pending handlers (which hold the
    // connections) are destroyed first.
    boost::asio::ssl::context ssl_context_;
    boost::asio::io_context io_context_;
    // Keeps the network thread while nothing listens (refusing) and no connection is open.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    bool started_ = false;
    bool refusing_ = false;  // network thread, or while it does not run
    std::thread network_thread_;
};

}  // namespace parlen::sim
