#pragma once

// The service's link to the cloud dialog backend: connects with the device parameters and the
// access token, says hello, keeps the link alive with an application ping and a pong watchdog,
// reconnects with a bounded back-off when the watchdog fires, and hands every received frame to
// one message callback as a NetworkMessage.
//
// Threads: the caller's (connect, disconnect, sends, settings); the transport's network thread,
// which runs the message and connection callbacks; the heartbeat thread (from the first
// successful connect to disconnect); a reconnection thread after a watchdog alarm. The client
// owns and joins all of them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/interfaces.h"
#include "common/types.h"

namespace parlen::network {

class WebSocketTransport;
struct TransportEvent;

class WebSocketClient : public common::INetworkClient {
public:
    // A heartbeat interval of 0 counts as 1 second. max_reconnect_attempts 0: unlimited.
    WebSocketClient(uint32_t heartbeat_interval_sec, uint32_t max_reconnect_attempts);
    // Disconnects, then closes the link with a normal closure. The callbacks are not called from
    // inside the destructor after disconnect has reported false.
    ~WebSocketClient() override;

    // Waits up to 5 s for the link; false (state ERROR) when it did not open, while the transport
    // goes on trying in the background. Sends the hello once per successful call.
    bool connect(const std::string& url) override;
    // Stops the heartbeat and any reconnection and joins them (waiting up to the 5 s of a
    // connection attempt in progress). Must not be called from a callback of this client.
    void disconnect() override;
    bool isConnected() const override;
    ConnectionState getState() const;

    // An AUDIO message with audio data goes out as one binary frame holding exactly that data.
    bool sendMessage(const common::NetworkMessage& message) override;
    bool sendText(const std::string& text);
    bool sendBinary(const std::vector<uint8_t>& data);

    // Callbacks run on the network thread with the callback lock held: they must not call
    // setMessageCallback, setConnectionCallback or disconnect, and must not block for long.
    void setMessageCallback(MessageCallback callback) override;
    void setConnectionCallback(ConnectionCallback callback) override;

    // Take effect with the next connect. The token goes only into the "authorization" header.
    void setDeviceInfo(const std::string& device_id, const std::string& client_id, const std::string& auth_token);
    void setSessionId(const std::string& session_id);
    // A PEM file of the certificate authorities trusted for wss:// instead of the system's;
    // empty (the default): the system's trusted certificates.
    void setCaFile(const std::string& path);

    void setDialogMode(DialogMode mode);
    DialogMode getDialogMode() const;
    static std::string dialogModeToString(DialogMode mode);

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

private:
    std::string buildUrl(const std::string& base) const;  // info_mutex_ held
    // fresh_link: drop a link that is still open and connect anew (after a watchdog alarm).
    bool doConnect(bool fresh_link);
    void onTransportEvent(const TransportEvent& event);
    void onMessage(const std::string& text);
    void onMessage(std::vector<uint8_t> data);
    void notifyConnection(bool connected);
    void heartbeatLoop();
    void reconnectLoop();

    std::string url_;
    std::string device_id_;
    std::string client_id_;
    std::string auth_token_;
    std::string connection_session_id_;
    std::string ca_file_;
    std::atomic<ConnectionState> state_{ConnectionState::DISCONNECTED};
    mutable std::mutex info_mutex_;

    MessageCallback message_callback_;
    ConnectionCallback connection_callback_;
    std::mutex callback_mutex_;

    std::atomic<bool> heartbeat_running_{false};
    std::thread heartbeat_thread_;
    const uint32_t heartbeat_interval_sec_;
    std::atomic<std::chrono::steady_clock::time_point> last_pong_time_;
    std::mutex heartbeat_mutex_;
    std::condition_variable heartbeat_cv_;

    std::atomic<bool> reconnect_running_{false};
    std::thread reconnect_thread_;
    const uint32_t max_reconnect_attempts_;
    std::atomic<uint32_t> reconnect_attempts_{0};
    std::mutex reconnect_mutex_;
    std::condition_variable reconnect_cv_;

    std::atomic<DialogMode> dialog_mode_{DialogMode::MULTI_TURN};

    std::mutex lifecycle_mutex_;  // connect and disconnect, which start and join the threads

    // Last: its network thread calls back into the members above.
    std::unique_ptr<WebSocketTransport> transport_;
};

}  // namespace parlen::network
