/*
 * Creates a session over a TLS stream, using the caller's ssl_context, and starts it once a
 * shared_ptr owns it.
 */
#include "backend_session.h"
#include "session_start.h"

namespace parlen::sim {

std::shared_ptr<BackendConnection> startTlsSession(int id, SessionHost& host, SessionSocket socket,
                                                   boost::asio::ssl::context& ssl_context) {
    auto session = std::make_shared<BackendSession<TlsStream>>(id, host, std::move(socket), ssl_context);
    session->run();
    return session;
}

}  // namespace parlen::sim
