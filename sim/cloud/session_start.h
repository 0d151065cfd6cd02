#pragma once

// Starts the connection for an accepted socket. The WebSocket templates are heavy: the server
// includes only this.

#include "backend_connection.h"
#include "session_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace parlen::sim {

// Every connection runs on a strand of its own. A concrete executor type rather than Asio's
// type-erased one keeps the compiler's work within bounds in the layers under the WebSocket
// stream.
using SessionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, SessionExecutor>;

// host (and, for TLS, ssl_context) must outlive every connection.
std::shared_ptr<BackendConnection> startPlainSession(int id, SessionHost& host, SessionSocket socket);
std::shared_ptr<BackendConnection> startTlsSession(int id, SessionHost& host, SessionSocket socket,
                                                   boost::asio::ssl::context& ssl_context);

}  // namespace parlen::sim
