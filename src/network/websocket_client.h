#pragma once

// The service's link to the cloud dialog backend: connects with the device parameters and the
// access token, and hands every received frame to one message callback as a NetworkMessage.
//
// Every link that opens is a whole session, however it came about (connect, a first connect that
// timed out and got through later, the transport's reconnection after a drop or after a watchdog
// alarm): "hello" is its first text, the heartbeat (a ping frame and a "ping" text every interval)
// and the pong watchdog run for it, and the connection callback reports it open once. The
// heartbeat, the watchdog and the reconnection are the transport's, on its network thread; the
// client keeps no thread of its own.
//
// Reconnection: after a failed attempt or a lost link the transport tries again after the retry
// waits (1 s, 2 s, then 4 s each time by default, each ± 20 %), without end. A link that ends
// before it has been up 30 s with a pong counts as a failed attempt: the waits go on growing.
// With a retry limit N, the N-th failed retry in a row sets the state ERROR and prints
// "Reconnection failed after N attempts"; the retries go on at the last wait all the same, so that
// the link comes back by itself when the backend does, and the state then turns CONNECTED again.
//
// Threads: the caller's (connect, disconnect, sends, settings) and the transport's network
// thread, which runs the message and connection callbacks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/interfaces.h"
#include "common/log_throttle.h"
#include "common/types.h"
#include "network/downlink_mapper.h"

namespace parlen::network {

class WebSocketTransport;
struct TransportEvent;

class WebSocketClient : public common::INetworkClient {
public:
    struct Timings {
        std::chrono::milliseconds heartbeat_interval{15000};
        // A link without a pong for this many heartbeat intervals is dropped and replaced.
        uint32_t watchdog_intervals = 3;
        // How long connect() waits for the link to open.
        std::chrono::milliseconds connect_wait{5000};
        // The waits before the retries; the last repeats. Each is spread by ± retry_jitter (a
        // fraction), and they start again from the first only after a link stayed up healthy_after
        // with a pong.
        std::vector<std::chrono::milliseconds> retry_delays{
            std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
        double retry_jitter = 0.2;
        std::chrono::milliseconds healthy_after{30000};
        // An attempt (TCP connect, TLS, the upgrade) not open by then is abandoned and retried.
        std::chrono::milliseconds handshake_timeout{10000};
    };

    // A heartbeat interval of 0 counts as 1 second. max_reconnect_attempts 0: unlimited.
    WebSocketClient(uint32_t heartbeat_interval_sec, uint32_t max_reconnect_attempts);
    // Intervals and waits below a millisecond, an empty retry list and a watchdog of 0 intervals
    // count as the smallest sensible value (1 ms, the default list, 1 interval).
    WebSocketClient(Timings timings, uint32_t max_reconnect_attempts);
    // Disconnects. The callbacks are not called from inside the destructor after disconnect has
    // reported false.
    ~WebSocketClient() override;

    // Starts the link and waits until it opens, at most the connect wait: false (state ERROR) when
    // it did not, while the transport goes on trying in the background. True at once when
    // connected. A disconnect() on another thread ends the wait at once (false). Not from a
    // callback of this client.
    bool connect(const std::string& url) override;
    // Closes the link with a normal closure and stops all retrying; a connect() waiting on another
    // thread returns at once. The connection callback reports an open link closed. Not from a
    // callback of this client.
    void disconnect() override;
    bool isConnected() const override;
    // The transport's network thread: how long since it last came round (0 while not running).
    uint64_t networkStalledForMs() const override;
    ConnectionState getState() const;

    // For the uplink: an AUDIO message with audio data goes out as one binary frame holding
    // exactly that data. A failure is not printed for every message: one line when sending starts
    // to fail, then one with the count of dropped messages (frames the link dropped unsent
    // included) when a send works again.
    bool sendMessage(const common::NetworkMessage& message) override;
    bool sendText(const std::string& text) override;
    bool sendBinary(const std::vector<uint8_t>& data);

    // Callbacks run on the network thread with the callback lock held: they must not call
    // setMessageCallback, setConnectionCallback, connect or disconnect, and must not block for
    // long. The connection callback reports true once for every link that opens and false once
    // when it ends.
    void setMessageCallback(MessageCallback callback) override;
    void setConnectionCallback(ConnectionCallback callback) override;

    // Take effect with the next connect. The token goes only into the "authorization" header; the
    // ids are percent-encoded into the query.
    void setDeviceInfo(const std::string& device_id, const std::string& client_id, const std::string& auth_token);
    void setSessionId(const std::string& session_id);
    // A PEM file of the certificate authorities trusted for wss:// instead of the system's;
    // empty (the default): the system's trusted certificates.
    void setCaFile(const std::string& path);

    // Since construction, for the fleet metrics; any thread.
    uint64_t droppedMessagesTotal() const override { return dropped_total_.load(std::memory_order_relaxed); }
    // Text frames that were not JSON or held a member the mapping reads with the wrong type.
    uint64_t malformedMessages() const override { return malformed_messages_.load(std::memory_order_relaxed); }

    void setDialogMode(DialogMode mode) override;
    DialogMode getDialogMode() const override;
    static std::string dialogModeToString(DialogMode mode);

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

private:
    enum class SendResult { SENT, NOT_CONNECTED, REFUSED };

    std::string buildUrl(const std::string& base) const;  // info_mutex_ held
    SendResult transmit(bool binary, const std::string& text, const std::vector<uint8_t>& data);
    void noteDropped(uint64_t count, SendResult why);
    void noteSent();
    void setState(ConnectionState state);
    void onTransportEvent(const TransportEvent& event);
    void onOpened(const TransportEvent& event);
    void onClosed(const TransportEvent& event);
    void onAttemptFailed(const TransportEvent& event);
    void onRetry(const TransportEvent& event);
    void onMessage(const std::string& text);
    void onMessage(std::vector<uint8_t> data);
    void notifyConnection(bool connected);

    const Timings timings_;
    const uint32_t max_reconnect_attempts_;

    std::string url_;
    std::string device_id_;
    std::string client_id_;
    std::string auth_token_;
    std::string connection_session_id_;
    std::string ca_file_;
    mutable std::mutex info_mutex_;

    // Written under state_mutex_, so that connect() sees the opening it waits for.
    std::atomic<ConnectionState> state_{ConnectionState::DISCONNECTED};
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::atomic<bool> disconnecting_{false};
    // Counts disconnect() calls, under state_mutex_: a change ends connect()'s wait.
    uint64_t disconnect_requests_ = 0;

    MessageCallback message_callback_;
    ConnectionCallback connection_callback_;
    std::mutex callback_mutex_;

    // The uplink's failure episode: open from the first dropped message to the next sent one.
    std::atomic<bool> send_failing_{false};
    std::atomic<uint64_t> dropped_messages_{0};
    std::atomic<uint64_t> dropped_total_{0};
    std::atomic<uint64_t> malformed_messages_{0};

    std::atomic<DialogMode> dialog_mode_{DialogMode::MULTI_TURN};

    // Network thread: what a backend may repeat at will is held back per kind.
    DownlinkWarnings downlink_warnings_;
    common::LogThrottle unparsable_{"[WebSocket] Failed to parse JSON"};

    std::mutex lifecycle_mutex_;  // connect and disconnect

    // Last: its network thread calls back into the members above.
    std::unique_ptr<WebSocketTransport> transport_;
};

}  // namespace parlen::network
