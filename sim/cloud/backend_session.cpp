/*
 * Wraps an accepted socket in a plain TCP or a TLS layer, hands the layer to a new session and
 * starts it. run() comes after make_shared because it calls shared_from_this().
 */
#include "backend_session.h"
#include "session_start.h"

namespace parlen::sim {

std::shared_ptr<BackendConnection> startPlainSession(int id, SessionHost& host, SessionSocket socket) {
    auto layer = std::make_unique<network::ErasedStream::LayerOf<SessionTcpStream>>(std::move(socket));
    // Taken before the move: moving the unique_ptr leaves the layer itself in place, so the
    // reference stays valid.
    auto& tcp = layer->stream;
    auto session = std::make_shared<BackendSession>(id, host, std::move(layer), tcp, nullptr);
    session->run();
    return session;
}

std::shared_ptr<BackendConnection> startTlsSession(int id, SessionHost& host, SessionSocket socket,
                                                   boost::asio::ssl::context& ssl_context) {
    auto layer = std::make_unique<network::ErasedStream::LayerOf<SessionTlsStream>>(std::move(socket), ssl_context);
    auto& tls = layer->stream;
    auto session = std::make_shared<BackendSession>(id, host, std::move(layer), tls.next_layer(), &tls);
    session->run();
    return session;
}

}  // namespace parlen::sim
