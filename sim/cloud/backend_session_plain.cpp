/*
 * Creates a session over a plain stream and starts it once a shared_ptr owns it.
 */
#include "backend_session.h"
#include "session_start.h"

namespace parlen::sim {

std::shared_ptr<BackendConnection> startPlainSession(int id, SessionHost& host, SessionSocket socket) {
    auto session = std::make_shared<BackendSession<PlainStream>>(id, host, std::move(socket));
    session->run();
    return session;
}

}  // namespace parlen::sim
