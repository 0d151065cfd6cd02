/*
 * Turns the transport's events into a connection state, callbacks and console lines, and turns
 * outgoing messages into frames. connect() copies the stored device data and timings into the
 * transport's settings, starts it, and sleeps on state_changed_ until the network thread reports
 * the opening through onTransportEvent. Sends go through transmit(), which checks the state before
 * it hands a frame over; sendMessage() also keeps the account of dropped messages. Separate
 * mutexes guard the device data, the state, the callbacks, and connect against disconnect. The
 * device data must be set before connect() to count for that link.
 */
#include "network/websocket_client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log_excerpt.h"
#include "common/logger.h"
#include "network/console_line.h"
#include "network/downlink_mapper.h"
#include "network/protocol_handler.h"
#include "network/websocket_settings.h"
#include "network/websocket_transport.h"
#include "network/websocket_url.h"

namespace parlen::network {

using common::Logger;
using common::MessageType;
using common::NetworkMessage;

namespace {

// The hello and the ping text are handed to the transport as settings in connect(); the client
// does not send them itself.
constexpr const char* HELLO_MESSAGE = R"({"type":"hello"})";
constexpr const char* PING_MESSAGE = R"({"type":"ping"})";
constexpr std::chrono::milliseconds SHORTEST{1};

// For log sampling only.
std::atomic<uint64_t> texts_sent{0};
std::atomic<uint64_t> binaries_sent{0};
std::atomic<uint64_t> texts_received{0};
std::atomic<uint64_t> binaries_received{0};

// Runs once, in the constructor, before the values are stored as const, so the rest of the class
// can use them unchecked. retry_jitter passes through as given, since RetryBackoff clamps it to
// 0..1 when it draws a wait.
WebSocketClient::Timings sensible(WebSocketClient::Timings timings) {
    timings.heartbeat_interval = std::max(timings.heartbeat_interval, SHORTEST);
    // With 0 intervals the pong timeout computed in connect() would be zero.
    timings.watchdog_intervals = std::max<uint32_t>(timings.watchdog_intervals, 1);
    timings.connect_wait = std::max(timings.connect_wait, SHORTEST);
    timings.handshake_timeout = std::max(timings.handshake_timeout, SHORTEST);
    if (timings.retry_delays.empty()) {
        timings.retry_delays = WebSocketClient::Timings{}.retry_delays;
    }
    for (auto& delay : timings.retry_delays) {
        delay = std::max(delay, SHORTEST);  // never a busy loop against a refusing peer
    }
    return timings;
}

// Sets the heartbeat alone; the other timings keep their defaults. An interval of 0 becomes 1
// second here, before sensible() would raise it to just a millisecond.
WebSocketClient::Timings fromSeconds(uint32_t heartbeat_interval_sec) {
    WebSocketClient::Timings timings;
    timings.heartbeat_interval = std::chrono::seconds(std::max<uint32_t>(heartbeat_interval_sec, 1));
    return timings;
}

// Whole seconds are printed as seconds, anything else as milliseconds: 5000 gives "5 seconds",
// 1500 gives "1500 ms".
std::string describe(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) {
        return std::to_string(wait.count() / 1000) + " seconds";
    }
    return std::to_string(wait.count()) + " ms";
}

}  // namespace

WebSocketClient::WebSocketClient(uint32_t heartbeat_interval_sec, uint32_t max_reconnect_attempts)
    : WebSocketClient(fromSeconds(heartbeat_interval_sec), max_reconnect_attempts) {}

WebSocketClient::WebSocketClient(Timings timings, uint32_t max_reconnect_attempts)
    : timings_(sensible(std::move(timings))),
      max_reconnect_attempts_(max_reconnect_attempts),
      transport_(
          std::make_unique<WebSocketTransport>([this](const TransportEvent& event) { onTransportEvent(event); })) {}

WebSocketClient::~WebSocketClient() {
    // The link is ended while the callbacks are still set, so its closing can be reported. Taking
    // callback_mutex_ afterwards waits for a callback that is still running before both are
    // cleared.
    disconnect();
    std::lock_guard<std::mutex> lock(callback_mutex_);
    message_callback_ = nullptr;
    connection_callback_ = nullptr;
}

void WebSocketClient::setDeviceInfo(const std::string& device_id, const std::string& client_id,
                                    const std::string& auth_token) {
    {
        std::lock_guard<std::mutex> lock(info_mutex_);
        device_id_ = device_id;
        client_id_ = client_id;
        auth_token_ = auth_token;
    }
    // The token is left out of this line on purpose: it is a credential and must not reach the
    // console.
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

// Appends the ids that are set, in a fixed order, and skips empty ones. With device "a b" and
// session "s1" but no client id, the query has two items, device-id and session-id, joined by "&";
// the values are percent-encoded so that a "&" or "=" inside an id cannot split the query.
std::string WebSocketClient::buildUrl(const std::string& base) const {
    std::vector<std::string> items;
    if (!device_id_.empty()) {
        items.push_back("device-id=" + WebSocketUrl::encodeQueryValue(device_id_));
    }
    if (!client_id_.empty()) {
        items.push_back("client-id=" + WebSocketUrl::encodeQueryValue(client_id_));
    }
    if (!connection_session_id_.empty()) {
        items.push_back("session-id=" + WebSocketUrl::encodeQueryValue(connection_session_id_));
    }
    std::string url = base;
    for (std::size_t i = 0; i < items.size(); ++i) {
        url += (i == 0 ? "?" : "&") + items[i];
    }
    return url;
}

// The state changes under state_mutex_ although it is atomic: otherwise the change and its
// notification could fall between connect()'s test of its condition and its going to sleep, and
// the wakeup would be lost.
void WebSocketClient::setState(ConnectionState state) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = state;
    }
    state_changed_.notify_all();
}

bool WebSocketClient::connect(const std::string& url) {
    uint64_t disconnects_before = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Read before lifecycle_mutex_ is taken, so a disconnect() that arrives while this call
        // still queues behind another connect() also counts as a change and ends the wait below.
        disconnects_before = disconnect_requests_;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (state_ == ConnectionState::CONNECTED) {
        return true;
    }
    WebSocketSettings settings;
    {
        // One lock over all the reads, so the URL, the token and the CA file come from one
        // consistent set even if a setter runs on another thread. Later changes do not touch the
        // copy in settings.
        std::lock_guard<std::mutex> lock(info_mutex_);
        url_ = buildUrl(url);
        printLine("Connecting to: " + url_);
        settings.url = url_;
        // Without a token no header is added at all, rather than an empty one.
        if (!auth_token_.empty()) {
            settings.extra_headers.emplace("authorization", auth_token_);
        }
        settings.ca_file = ca_file_;
    }
    settings.handshake_timeout = timings_.handshake_timeout;
    settings.greeting = HELLO_MESSAGE;
    settings.ping_interval = timings_.heartbeat_interval;
    settings.heartbeat_text = PING_MESSAGE;
    // The longest silence allowed without a pong: with the defaults 15 s times 3, which is 45 s.
    settings.pong_timeout = timings_.heartbeat_interval * timings_.watchdog_intervals;
    settings.retry_delays = timings_.retry_delays;
    settings.retry_jitter = timings_.retry_jitter;
    settings.healthy_after = timings_.healthy_after;

    Logger& logger = Logger::getInstance();
    logger.info("[WebSocket] Connecting to: " + settings.url);
    // Undoes the mark of an earlier disconnect(); left set, a later drop would be taken for a
    // wanted close and end in DISCONNECTED instead of RECONNECTING.
    disconnecting_ = false;
    // Must come before the transport starts: set afterwards, it could overwrite the CONNECTED of a
    // link that opened quickly, and the wait below would run into its timeout.
    setState(ConnectionState::CONNECTING);
    transport_->setSettings(settings);
    transport_->reconnect();

    std::unique_lock<std::mutex> lock(state_mutex_);
    // The condition is tested under the lock and again after each wakeup, so spurious wakeups and
    // other state changes, such as RECONNECTING, do not end the wait. A failed attempt does not
    // end it either: the transport may still get through within connect_wait.
    if (!state_changed_.wait_for(lock, timings_.connect_wait, [&] {
            return state_ == ConnectionState::CONNECTED || disconnect_requests_ != disconnects_before;
        })) {
        state_ = ConnectionState::ERROR;  // under the lock: an opening that comes later sets CONNECTED
        lock.unlock();
        logger.error("[WebSocket] Connection timeout after " + describe(timings_.connect_wait));
        return false;
    }
    // Reached when the counter changed but no link is open. If the link opened as well, CONNECTED
    // wins and the call returns true.
    if (state_ != ConnectionState::CONNECTED) {
        lock.unlock();
        logger.info("[WebSocket] Connection wait ended by disconnect");
        return false;
    }
    lock.unlock();
    logger.info("[WebSocket] Connected successfully");
    printLine("WebSocket connected to: " + url);
    return true;
}

void WebSocketClient::disconnect() {
    {
        // Ends the wait of a connect() in progress on another thread, which holds lifecycle_mutex_.
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Has to happen before lifecycle_mutex_ is requested: a waiting connect() holds that mutex
        // for up to connect_wait, and this change is what makes it let go early.
        ++disconnect_requests_;
    }
    state_changed_.notify_all();
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    const ConnectionState before = state_;
    if (before == ConnectionState::DISCONNECTED) {
        return;  // never connected, or disconnected already: the transport is not running
    }
    // Set before stop(), so that a CLOSE event caused by it makes onClosed() choose DISCONNECTED
    // and not RECONNECTING.
    disconnecting_ = true;
    transport_->stop(WebSocketTransport::NORMAL_CLOSURE, "Normal closure");
    // Set here as well as in onClosed(), because there may be no open link to close, for instance
    // while the transport is between two retries.
    setState(ConnectionState::DISCONNECTED);
    if (before == ConnectionState::RECONNECTING || before == ConnectionState::ERROR) {
        printErrorLine("Reconnection stopped");
    }
    printLine("WebSocket disconnected");
}

bool WebSocketClient::isConnected() const {
    return state_ == ConnectionState::CONNECTED;
}

uint64_t WebSocketClient::networkStalledForMs() const {
    return transport_ ? static_cast<uint64_t>(transport_->stalledFor().count()) : 0;
}

ConnectionState WebSocketClient::getState() const {
    return state_;
}

// Sends either data or text, as binary says; the other argument is ignored. The result separates a
// link that is down from a transport that would not take the frame, because the callers report the
// two differently. SENT means that the transport accepted the frame, not that the peer received
// it.
WebSocketClient::SendResult WebSocketClient::transmit(bool binary, const std::string& text,
                                                      const std::vector<uint8_t>& data) {
    if (!isConnected()) {
        return SendResult::NOT_CONNECTED;
    }
    Logger& logger = Logger::getInstance();
    if (binary) {
        if (!transport_->sendBinary(data)) {
            return SendResult::REFUSED;
        }
        const uint64_t count = ++binaries_sent;
        // Logs the 1st, 101st, 201st frame and so on. The level is checked before the string is
        // built, to spare that work on the audio path when debug logging is off.
        if (count % 100 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
            logger.debug("[WebSocket] Sent binary #" + std::to_string(count) + ", size: " +
                         std::to_string(data.size()) + " bytes");
        }
        return SendResult::SENT;
    }
    if (!transport_->sendText(text)) {
        return SendResult::REFUSED;
    }
    const uint64_t count = ++texts_sent;
    if (count % 10 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
        logger.debug("[WebSocket] Sent text #" + std::to_string(count) + ": " + text.substr(0, 50));
    }
    return SendResult::SENT;
}

// Logs each failure on its own and leaves the dropped-message counters alone; those belong to
// sendMessage() and to frames the link discarded.
bool WebSocketClient::sendText(const std::string& text) {
    switch (transmit(false, text, {})) {
    case SendResult::SENT:
        return true;
    case SendResult::NOT_CONNECTED:
        Logger::getInstance().warn("[WebSocket] Cannot send text: not connected");
        return false;
    case SendResult::REFUSED:
        Logger::getInstance().error("[WebSocket] Failed to send text message, error: 0");
        return false;
    }
    return false;
}

bool WebSocketClient::sendBinary(const std::vector<uint8_t>& data) {
    switch (transmit(true, {}, data)) {
    case SendResult::SENT:
        return true;
    case SendResult::NOT_CONNECTED:
        Logger::getInstance().warn("[WebSocket] Cannot send binary: not connected");
        return false;
    case SendResult::REFUSED:
        Logger::getInstance().error("[WebSocket] Failed to send binary, error: 0");
        return false;
    }
    return false;
}

bool WebSocketClient::sendMessage(const NetworkMessage& message) {
    SendResult result = SendResult::NOT_CONNECTED;
    // An AUDIO message without data does not qualify and goes out as JSON like the other types,
    // with just its type and session id.
    if (message.type == MessageType::AUDIO && !message.audio_data.empty()) {
        result = transmit(true, {}, message.audio_data);
    } else if (isConnected()) {
        nlohmann::ordered_json json;
        json["type"] = ProtocolHandler::messageTypeToString(message.type);
        json["session_id"] = message.session_id;
        // The replace handler substitutes invalid UTF-8 in the session id; the default handler
        // would throw from dump(). The -1 keeps the JSON on one line.
        result = transmit(false, json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {});
    }
    if (result == SendResult::SENT) {
        noteSent();
        return true;
    }
    noteDropped(1, result);
    return false;
}

// The capture thread sends a packet every 60 ms: a line per failed packet would flood the console
// while the link is down.
void WebSocketClient::noteDropped(uint64_t count, SendResult why) {
    dropped_messages_ += count;
    dropped_total_ += count;
    // exchange() returns the old value, so one caller opens the episode and prints; the others, on
    // whichever thread, have merely added to the counters above. If 40 packets fail in a row,
    // there is one line now and the 40 appears when noteSent() closes the episode.
    if (send_failing_.exchange(true)) {
        return;
    }
    if (why == SendResult::NOT_CONNECTED) {
        printErrorLine("Cannot send message: not connected");
    } else {
        Logger::getInstance().error("[WebSocket] Failed to send message: send buffer full or link closing");
    }
}

void WebSocketClient::noteSent() {
    // The plain load comes first to keep the usual case, no failure pending, free of an atomic
    // write for each packet. The exchange then lets a single thread close the episode and print.
    if (!send_failing_.load(std::memory_order_relaxed) || !send_failing_.exchange(false)) {
        return;
    }
    // Resets the count of this episode; dropped_total_ goes on growing for the metrics.
    printErrorLine("Sending again: " + std::to_string(dropped_messages_.exchange(0)) + " messages dropped");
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
    // The lock stays held during the call, so setConnectionCallback() on another thread returns
    // only once a running callback has finished and the old one is no longer in use.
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

// Entry point for the transport's events, run on its network thread. The state is updated before
// the connection callback is called, so a callback that asks isConnected() sees the new state.
void WebSocketClient::onTransportEvent(const TransportEvent& event) {
    Logger& logger = Logger::getInstance();
    switch (event.type) {
    case TransportEvent::Type::OPEN:
        onOpened(event);
        break;
    case TransportEvent::Type::CLOSE:
        onClosed(event);
        break;
    case TransportEvent::Type::ERROR:
        onAttemptFailed(event);
        break;
    case TransportEvent::Type::RETRY:
        onRetry(event);
        break;
    // Just a console line: the state does not change until the CLOSE or OPEN event that follows.
    case TransportEvent::Type::PONG_TIMEOUT:
        printErrorLine("Heartbeat timeout, reconnecting...");
        break;
    case TransportEvent::Type::PONG:
        break;
    case TransportEvent::Type::MESSAGE:
        if (event.binary) {
            const uint64_t count = ++binaries_received;
            if (count % 5 == 1 && logger.isEnabled(common::LogLevel::DEBUG)) {
                logger.debug("[WebSocket] Received binary #" + std::to_string(count) +
                             ", size: " + std::to_string(event.wire_size) + " bytes");
            }
            // The argument type picks the overload: the bytes are copied into a vector for the
            // audio path, while a text payload goes to the JSON path.
            onMessage(std::vector<uint8_t>(event.payload.begin(), event.payload.end()));
        } else {
            const uint64_t count = ++texts_received;
            if (logger.isEnabled(common::LogLevel::DEBUG)) {
                logger.debug("[WebSocket] Received text #" + std::to_string(count) + ": " +
                             common::excerpt(event.payload, 100));
            }
            onMessage(event.payload);
        }
        break;
    }
}

// Every opening, however it came about, is a whole session: the transport has queued the hello
// as its first frame, and runs the heartbeat and the watchdog for it.
void WebSocketClient::onOpened(const TransportEvent& event) {
    // Frames discarded unsent count as dropped here, which opens a failure episode if none is
    // open; the next successful sendMessage() then prints the count.
    if (event.discarded_frames > 0) {
        noteDropped(event.discarded_frames, SendResult::NOT_CONNECTED);
    }
    // Read before setState() overwrites it. CONNECTING means that connect() is still waiting and
    // will report success itself; RECONNECTING, or ERROR after a timed-out connect(), means that
    // the link came back in the background.
    const ConnectionState before = state_;
    setState(ConnectionState::CONNECTED);
    Logger::getInstance().info("[WebSocket] Connection opened");
    printLine("Sent HELLO message");
    if (before != ConnectionState::CONNECTING) {
        printLine("Reconnected successfully");
    }
    notifyConnection(true);
}

void WebSocketClient::onClosed(const TransportEvent& event) {
    Logger::getInstance().info("[WebSocket] Connection closed: " + event.reason);
    // Unless disconnect() is ending it, the transport is about to try again.
    setState(disconnecting_ ? ConnectionState::DISCONNECTED : ConnectionState::RECONNECTING);
    if (event.discarded_frames > 0) {
        noteDropped(event.discarded_frames, SendResult::NOT_CONNECTED);
    }
    notifyConnection(false);
}

// With a limit of 3, failures 1 and 2 are printed as errors, failure 3 is printed and also sets
// ERROR, and from 4 on there is just a debug line. A limit of 0 prints each failure and never sets
// ERROR here.
void WebSocketClient::onAttemptFailed(const TransportEvent& event) {
    Logger& logger = Logger::getInstance();
    const uint32_t limit = max_reconnect_attempts_;
    if (limit != 0 && event.attempt > limit) {
        // Reported once at the limit; the transport goes on trying quietly.
        logger.debug("[WebSocket] Error: " + event.reason);
        return;
    }
    logger.error("[WebSocket] Error: " + event.reason);
    printErrorLine("WebSocket error: " + event.reason);
    if (limit != 0 && event.attempt == limit) {
        printErrorLine("Reconnection failed after " + std::to_string(limit) + " attempts");
        // Check and write share the lock, so a connect() entering CONNECTING at this moment is not
        // overwritten with ERROR. No notification is needed, since connect() does not wait for
        // ERROR.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (state_ != ConnectionState::CONNECTING) {  // connect() reports its own failure
            state_ = ConnectionState::ERROR;
        }
    }
}

// Announces attempts up to the limit, for example "attempt 2/3", and stays silent beyond it, in
// step with onAttemptFailed().
void WebSocketClient::onRetry(const TransportEvent& event) {
    const uint32_t limit = max_reconnect_attempts_;
    if (limit == 0) {
        printLine("Reconnecting... (attempt " + std::to_string(event.attempt) + ")");
    } else if (event.attempt <= limit) {
        printLine("Reconnecting... (attempt " + std::to_string(event.attempt) + "/" + std::to_string(limit) + ")");
    }
}

void WebSocketClient::onMessage(const std::string& text) {
    try {
        // An empty result means that the frame has nothing for the callback. Mapping runs before
        // callback_mutex_ is taken, so parsing does not hold up the callback setters.
        const auto message = DownlinkMapper::map(text, downlink_warnings_);
        if (!message) {
            return;
        }
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (message_callback_) {
            message_callback_(*message);
        }
    } catch (const std::exception& e) {
        ++malformed_messages_;
        // The parser's message may quote the offending text.
        unparsable_.error("[WebSocket] Failed to parse JSON: " + common::excerpt(e.what()));
    }
}

// A binary frame carries no type of its own, so it is always delivered as TTS audio. The vector is
// taken by value and moved into the message, which avoids a second copy of the audio.
void WebSocketClient::onMessage(std::vector<uint8_t> data) {
    NetworkMessage message;
    message.type = MessageType::TTS;
    message.audio_data = std::move(data);
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (message_callback_) {
        message_callback_(message);
    }
}

}  // namespace parlen::network
