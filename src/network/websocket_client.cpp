#include "network/websocket_client.h"

#include <algorithm>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "network/console_line.h"
#include "network/downlink_mapper.h"
#include "network/protocol_handler.h"
#include "network/websocket_transport.h"

namespace parlen::network {

using common::Logger;
using common::MessageType;
using common::NetworkMessage;

namespace {

constexpr int CONNECT_POLLS = 50;
constexpr std::chrono::milliseconds CONNECT_POLL_STEP{100};
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{60};
constexpr uint32_t WATCHDOG_INTERVALS = 3;
constexpr const char* HELLO_MESSAGE = R"({"type":"hello"})";
constexpr const char* PING_MESSAGE = R"({"type":"ping"})";

// For log sampling only.
std::atomic<uint64_t> texts_sent{0};
std::atomic<uint64_t> binaries_sent{0};
std::atomic<uint64_t> texts_received{0};
std::atomic<uint64_t> binaries_received{0};

}  // namespace

WebSocketClient::WebSocketClient(uint32_t heartbeat_interval_sec, uint32_t max_reconnect_attempts)
    : heartbeat_interval_sec_(std::max<uint32_t>(heartbeat_interval_sec, 1)),
      last_pong_time_(std::chrono::steady_clock::now()),
      max_reconnect_attempts_(max_reconnect_attempts),
      transport_(
          std::make_unique<WebSocketTransport>([this](const TransportEvent& event) { onTransportEvent(event); })) {}

WebSocketClient::~WebSocketClient() {
    disconnect();
    {
        // The owner is going away: the transport's closing events must not reach it.
        std::lock_guard<std::mutex> lock(callback_mutex_);
        message_callback_ = nullptr;
        connection_callback_ = nullptr;
    }
    transport_->stop(WebSocketTransport::NORMAL_CLOSURE, "Normal closure");
}

void WebSocketClient::setDeviceInfo(const std::string& device_id, const std::string& client_id,
                                    const std::string& auth_token) {
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        device_id_ = device_id;
        client_id_ = client_id;
        auth_token_ = auth_token;
    }
    printLine("Device info set: device_id=" + device_id + ", client_id=" + client_id);
}

void WebSocketClient::setSessionId(const std::string& session_id) {
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        connection_session_id_ = session_id;
    }
    printLine("[WebSocketClient] Connection session_id set: " + session_id +
              " (for backend LLM context and reconnection)");
}

void WebSocketClient::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(info_mutex_);
    ca_file_ = path;
}

std::string WebSocketClient::buildUrl(const std::string& base) const {
    std::vector<std::string> items;
    if (!device_id_.empty()) {
        items.push_back("device-id=" + device_id_);
    }
    if (!client_id_.empty()) {
        items.push_back("client-id=" + client_id_);
    }
    if (!connection_session_id_.empty()) {
        items.push_back("session-id=" + connection_session_id_);
    }
    std::string url = base;
    for (std::size_t i = 0; i < items.size(); ++i) {
        url += (i == 0 ? "?" : "&") + items[i];
    }
    return url;
}

bool WebSocketClient::connect(const std::string& url) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (state_ == ConnectionState::CONNECTED) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        url_ = buildUrl(url);
        printLine("Connecting to: " + url_);
    }
    state_ = ConnectionState::CONNECTING;
    if (!doConnect(false)) {
        state_ = ConnectionState::ERROR;
        return false;
    }
    state_ = ConnectionState::CONNECTED;
    reconnect_attempts_ = 0;

    sendText(HELLO_MESSAGE);
    printLine("Sent HELLO message");

    if (!heartbeat_running_.exchange(true)) {
        heartbeat_thread_ = std::thread(&WebSocketClient::heartbeatLoop, this);
    }
    notifyConnection(true);
    printLine("WebSocket connected to: " + url);
    return true;
}

bool WebSocketClient::doConnect(bool fresh_link) {
    Logger& logger = Logger::getInstance();
    std::string url;
    std::map<std::string, std::string> headers;
    std::string ca_file;
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        url = url_;
        if (!auth_token_.empty()) {
            headers.emplace("authorization", auth_token_);
        }
        ca_file = ca_file_;
    }
    logger.info("[WebSocket] Connecting to: " + url);

    transport_->setUrl(url);
    transport_->setPingInterval(std::chrono::seconds(heartbeat_interval_sec_));
    transport_->setHandshakeTimeout(HANDSHAKE_TIMEOUT);
    transport_->setExtraHeaders(headers);
    transport_->setCaFile(ca_file);
    if (fresh_link) {
        transport_->reconnect();
    } else {
        transport_->start();
    }

    for (int poll = 0; poll < CONNECT_POLLS; ++poll) {
        if (transport_->getReadyState() == WebSocketTransport::ReadyState::OPEN) {
            logger.info("[WebSocket] Connected successfully");
            return true;
        }
        std::this_thread::sleep_for(CONNECT_POLL_STEP);
    }
    logger.error("[WebSocket] Connection timeout after 5 seconds");
    return false;
}

void WebSocketClient::disconnect() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // The threads are joined even when the link has already gone (state DISCONNECTED after a
    // close from the peer): a thread left running would outlive its owner.
    const bool was_disconnected = state_ == ConnectionState::DISCONNECTED;
    if (heartbeat_running_.exchange(false)) {
        { std::lock_guard<std::mutex> lock(heartbeat_mutex_); }
        heartbeat_cv_.notify_all();
    }
    if (heartbeat_thread_.joinable()) {
        heartbeat_thread_.join();
    }
    if (reconnect_running_.exchange(false)) {
        { std::lock_guard<std::mutex> lock(reconnect_mutex_); }
        reconnect_cv_.notify_all();
    }
    if (reconnect_thread_.joinable()) {
        reconnect_thread_.join();
    }
    state_ = ConnectionState::DISCONNECTED;  // also over the ERROR a stopped reconnection leaves
    if (was_disconnected) {
        return;  // nothing to report: never connected, or the close has been reported
    }
    notifyConnection(false);
    printLine("WebSocket disconnected");
}

bool WebSocketClient::isConnected() const {
    return state_ == ConnectionState::CONNECTED;
}

ConnectionState WebSocketClient::getState() const {
    return state_;
}

bool WebSocketClient::sendText(const std::string& text) {
    Logger& logger = Logger::getInstance();
    if (!isConnected()) {
        logger.warn("[WebSocket] Cannot send text: not connected");
        return false;
    }
    if (!transport_->sendText(text)) {
        logger.error("[WebSocket] Failed to send text message, error: 0");
        return false;
    }
    const uint64_t count = ++texts_sent;
    if (count % 10 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
        logger.debug("[WebSocket] Sent text #" + std::to_string(count) + ": " + text.substr(0, 50));
    }
    return true;
}

bool WebSocketClient::sendBinary(const std::vector<uint8_t>& data) {
    Logger& logger = Logger::getInstance();
    if (!isConnected()) {
        logger.warn("[WebSocket] Cannot send binary: not connected");
        return false;
    }
    if (!transport_->sendBinary(data)) {
        logger.error("[WebSocket] Failed to send binary, error: 0");
        return false;
    }
    const uint64_t count = ++binaries_sent;
    if (count % 100 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
        logger.debug("[WebSocket] Sent binary #" + std::to_string(count) + ", size: " + std::to_string(data.size()) +
                     " bytes");
    }
    return true;
}

bool WebSocketClient::sendMessage(const NetworkMessage& message) {
    if (!isConnected()) {
        printErrorLine("Cannot send message: not connected");
        return false;
    }
    if (message.type == MessageType::AUDIO && !message.audio_data.empty()) {
        return sendBinary(message.audio_data);
    }
    nlohmann::ordered_json json;
    json["type"] = ProtocolHandler::messageTypeToString(message.type);
    json["session_id"] = message.session_id;
    return sendText(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void WebSocketClient::setMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    message_callback_ = std::move(callback);
}

void WebSocketClient::setConnectionCallback(ConnectionCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    connection_callback_ = std::move(callback);
}

void WebSocketClient::notifyConnection(bool connected) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (connection_callback_) {
        connection_callback_(connected);
    }
}

void WebSocketClient::setDialogMode(DialogMode mode) {
    dialog_mode_ = mode;
    Logger::getInstance().info("[WebSocket] Dialog mode set to: " + dialogModeToString(mode));
    printLine("[WebSocket] Dialog mode changed to: " + dialogModeToString(mode));
}

DialogMode WebSocketClient::getDialogMode() const {
    return dialog_mode_;
}

std::string WebSocketClient::dialogModeToString(DialogMode mode) {
    return mode == DialogMode::SINGLE_TURN ? "SINGLE_TURN" : "MULTI_TURN";
}

void WebSocketClient::onTransportEvent(const TransportEvent& event) {
    Logger& logger = Logger::getInstance();
    switch (event.type) {
    case TransportEvent::Type::OPEN:
        logger.info("[WebSocket] Connection opened");
        // A new link gets the watchdog's full grace: a reconnection really replaces the link,
        // and an old pong time would condemn the new one at once.
        last_pong_time_ = std::chrono::steady_clock::now();
        state_ = ConnectionState::CONNECTED;
        notifyConnection(true);
        break;
    case TransportEvent::Type::CLOSE:
        logger.info("[WebSocket] Connection closed: " + event.reason);
        state_ = ConnectionState::DISCONNECTED;
        notifyConnection(false);
        break;
    case TransportEvent::Type::ERROR:
        logger.error("[WebSocket] Error: " + event.reason);
        printErrorLine("WebSocket error: " + event.reason);
        break;
    case TransportEvent::Type::PONG:
        last_pong_time_ = std::chrono::steady_clock::now();
        break;
    case TransportEvent::Type::MESSAGE:
        if (event.binary) {
            const uint64_t count = ++binaries_received;
            if (count % 5 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
                logger.debug("[WebSocket] Received binary #" + std::to_string(count) +
                             ", size: " + std::to_string(event.wire_size) + " bytes");
            }
            onMessage(std::vector<uint8_t>(event.payload.begin(), event.payload.end()));
        } else {
            const uint64_t count = ++texts_received;
            if (logger.isEnabled(common::LogLevel::DEBUG)) {
                logger.debug("[WebSocket] Received text #" + std::to_string(count) + ": " +
                             event.payload.substr(0, 100));
            }
            onMessage(event.payload);
        }
        break;
    }
}

void WebSocketClient::onMessage(const std::string& text) {
    try {
        const auto message = DownlinkMapper::map(text, dialog_mode_);
        if (!message) {
            return;
        }
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (message_callback_) {
            message_callback_(*message);
        }
    } catch (const std::exception& e) {
        Logger::getInstance().error(std::string("[WebSocket] Failed to parse JSON: ") + e.what());
    }
}

void WebSocketClient::onMessage(std::vector<uint8_t> data) {
    NetworkMessage message;
    message.type = MessageType::TTS;
    message.audio_data = std::move(data);
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (message_callback_) {
        message_callback_(message);
    }
}

void WebSocketClient::heartbeatLoop() {
    const auto interval = std::chrono::seconds(heartbeat_interval_sec_);
    while (heartbeat_running_) {
        {
            std::unique_lock<std::mutex> lock(heartbeat_mutex_);
            heartbeat_cv_.wait_for(lock, interval, [this] { return !heartbeat_running_; });
        }
        if (!heartbeat_running_) {
            break;
        }
        if (!isConnected()) {
            continue;
        }
        sendText(PING_MESSAGE);

        std::lock_guard<std::mutex> lock(heartbeat_mutex_);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_pong_time_.load());
        if (elapsed.count() > static_cast<int64_t>(WATCHDOG_INTERVALS) * heartbeat_interval_sec_) {
            printErrorLine("Heartbeat timeout, reconnecting...");
            state_ = ConnectionState::RECONNECTING;
            if (!reconnect_running_.exchange(true)) {
                if (reconnect_thread_.joinable()) {
                    reconnect_thread_.join();  // an earlier one that has finished
                }
                reconnect_thread_ = std::thread(&WebSocketClient::reconnectLoop, this);
            }
        }
    }
}

void WebSocketClient::reconnectLoop() {
    const uint32_t maximum = max_reconnect_attempts_;
    uint32_t attempt = 0;
    while (reconnect_running_ && (maximum == 0 || attempt < maximum)) {
        ++attempt;
        reconnect_attempts_ = attempt;
        if (maximum != 0) {
            printLine("Reconnecting... (attempt " + std::to_string(attempt) + "/" + std::to_string(maximum) + ")");
        } else {
            printLine("Reconnecting... (attempt " + std::to_string(attempt) + ")");
        }
        const auto delay = std::chrono::milliseconds(1000) * (1 << std::min<uint32_t>(attempt - 1, 2));
        {
            std::unique_lock<std::mutex> lock(reconnect_mutex_);
            reconnect_cv_.wait_for(lock, delay, [this] { return !reconnect_running_; });
        }
        if (!reconnect_running_) {
            break;
        }
        if (doConnect(true)) {
            state_ = ConnectionState::CONNECTED;
            reconnect_attempts_ = 0;
            reconnect_running_ = false;
            printLine("Reconnected successfully");
            return;
        }
    }
    if (maximum != 0) {
        printErrorLine("Reconnection failed after " + std::to_string(maximum) + " attempts");
    } else {
        printErrorLine("Reconnection stopped");
    }
    state_ = ConnectionState::ERROR;
    reconnect_running_ = false;
}

}  // namespace parlen::network
