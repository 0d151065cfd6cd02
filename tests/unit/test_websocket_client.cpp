// The cloud link client against the local dialog backend on loopback: the opening handshake,
// hello, sends, the downlink mapping, bad input, heartbeat and watchdog, an unreachable or
// silent backend, and wss:// with a private CA.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_backend.h"
#include "network/websocket_client.h"
#include "test_network_support.h"

namespace parlen::network {
namespace {

using namespace std::chrono_literals;
using common::MessageType;
using common::NetworkMessage;
using sim::CloudBackend;
using sim::CloudBackendOptions;
using sim::ReceivedFrame;
using test::ConsoleCapture;
using test::waitUntil;

constexpr const char* HELLO = R"({"type":"hello"})";
constexpr const char* PING = R"({"type":"ping"})";

// What the client handed to its callbacks. Detaches them when destroyed, which may be before the
// client: its destructor still reports the disconnection.
class Received {
public:
    explicit Received(WebSocketClient& client) : client_(client) {
        client.setMessageCallback([this](const NetworkMessage& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        });
        client.setConnectionCallback([this](bool connected) {
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(connected);
        });
    }

    ~Received() {
        client_.setMessageCallback(nullptr);
        client_.setConnectionCallback(nullptr);
    }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    std::vector<NetworkMessage> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    std::vector<bool> connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = 3s) const {
        return waitUntil([&] { return messages().size() >= count; }, timeout);
    }

private:
    WebSocketClient& client_;
    mutable std::mutex mutex_;
    std::vector<NetworkMessage> messages_;
    std::vector<bool> connections_;
};

size_t textFrames(const CloudBackend& backend, const std::string& text) {
    const auto frames = backend.frames();
    return static_cast<size_t>(std::count_if(
        frames.begin(), frames.end(), [&](const ReceivedFrame& frame) { return !frame.binary && frame.text == text; }));
}

class WebSocketClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::initializeConsoleLogging(); }

    void startBackend(CloudBackendOptions options = {}) {
        backend_ = std::make_unique<CloudBackend>(std::move(options));
        ASSERT_TRUE(backend_->start());
    }

    // connect() returns once the client sees its link open; the backend takes it a moment later.
    bool connectAndWait(WebSocketClient& client, const std::string& url) {
        const int before = backend_->connectionCount();
        return client.connect(url) && waitUntil([&] { return backend_->connectionCount() > before; }, 3s);
    }

    ConsoleCapture console_;
    std::unique_ptr<CloudBackend> backend_;
};

TEST_F(WebSocketClientTest, HandshakeCarriesTheQueryAndTheTokenOnlyInItsHeader) {
    const std::string token = "Bearer tok-8f3a";
    CloudBackendOptions options;
    options.expected_token = token;
    startBackend(options);
    {
        WebSocketClient client(15, 0);
        client.setDeviceInfo("dev-1", "cli-1", token);
        ASSERT_TRUE(client.connect(backend_->url("/dialog")));
        EXPECT_TRUE(client.isConnected());
        EXPECT_EQ(client.getState(), ConnectionState::CONNECTED);

        const auto handshakes = backend_->handshakes();
        ASSERT_EQ(handshakes.size(), 1u);
        EXPECT_TRUE(handshakes[0].accepted);
        EXPECT_EQ(handshakes[0].target, "/dialog?device-id=dev-1&client-id=cli-1");
        EXPECT_EQ(handshakes[0].headers.at("authorization"), token);
        EXPECT_TRUE(backend_->waitForFrame([](const ReceivedFrame& frame) { return frame.text == HELLO; }, 3s));
        EXPECT_TRUE(waitUntil([&] { return console_.contains("[WebSocket] Received HELLO response"); }, 3s));
    }
    const std::string base = backend_->url("/dialog");
    EXPECT_TRUE(console_.contains("Device info set: device_id=dev-1, client_id=cli-1"));
    EXPECT_TRUE(console_.contains("Connecting to: " + base + "?device-id=dev-1&client-id=cli-1"));
    EXPECT_TRUE(console_.contains("[WebSocket] Connecting to: " + base + "?device-id=dev-1&client-id=cli-1"));
    EXPECT_TRUE(console_.contains("[WebSocket] Connected successfully"));
    EXPECT_TRUE(console_.contains("Sent HELLO message"));
    EXPECT_TRUE(console_.contains("WebSocket connected to: " + base));
    EXPECT_TRUE(console_.contains("[WebSocket] Received HELLO response"));
    EXPECT_FALSE(console_.contains("tok-8f3a"));
}

TEST_F(WebSocketClientTest, EmptyTokenSendsNoHeaderAndEmptyIdsLeaveTheUrlAsIs) {
    startBackend();
    {
        WebSocketClient client(15, 0);
        client.setDeviceInfo("", "", "");
        ASSERT_TRUE(client.connect(backend_->url("/plain")));
    }
    {
        WebSocketClient client(15, 0);
        client.setDeviceInfo("d", "", "");
        client.setSessionId("s-9");
        ASSERT_TRUE(client.connect(backend_->url("/plain")));
    }
    const auto handshakes = backend_->handshakes();
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[0].target, "/plain");
    EXPECT_EQ(handshakes[0].headers.count("authorization"), 0u);
    EXPECT_EQ(handshakes[1].target, "/plain?device-id=d&session-id=s-9");
    EXPECT_TRUE(console_.contains(
        "[WebSocketClient] Connection session_id set: s-9 (for backend LLM context and reconnection)"));
}

TEST_F(WebSocketClientTest, HelloOncePerConnectAndNeverAfterAReconnection) {
    startBackend();
    WebSocketClient client(15, 0);
    Received received(client);
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(client.connect(backend_->url()));  // already connected: nothing is sent
    ASSERT_TRUE(backend_->waitForFrame([](const ReceivedFrame& frame) { return frame.text == HELLO; }, 3s));

    backend_->dropConnection();
    ASSERT_TRUE(waitUntil([&] { return backend_->connectionCount() == 2 && client.isConnected(); }, 5s));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Connection opened", 3s, 2));
    EXPECT_TRUE(console_.contains("[WebSocket] Connection closed: "));
    // The last frame the client sends on the new link proves that nothing else went before it.
    ASSERT_TRUE(client.sendText("marker"));
    ASSERT_TRUE(backend_->waitForFrame([](const ReceivedFrame& frame) { return frame.text == "marker"; }, 3s));
    EXPECT_EQ(textFrames(*backend_, HELLO), 1u);

    client.disconnect();
    EXPECT_TRUE(console_.contains("WebSocket disconnected"));
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(client.connect(backend_->url()));  // a new connect says hello again
    ASSERT_TRUE(waitUntil([&] { return textFrames(*backend_, HELLO) == 2; }, 3s));

    const auto connections = received.connections();
    ASSERT_GE(connections.size(), 4u);
    EXPECT_TRUE(connections.front());
    EXPECT_NE(std::find(connections.begin(), connections.end(), false), connections.end());
    EXPECT_TRUE(connections.back());
}

// Each row: a text frame from the backend and either the message it must become or the log
// line of its being dropped. After every row a sentinel proves that nothing else was delivered.
TEST_F(WebSocketClientTest, DownlinkMappingTable) {
    startBackend();
    WebSocketClient client(15, 0);
    Received received(client);
    EXPECT_EQ(client.getDialogMode(), DialogMode::MULTI_TURN);
    ASSERT_TRUE(connectAndWait(client, backend_->url()));

    struct Expected {
        MessageType type;
        std::string text, state, session_id;
    };
    struct Row {
        DialogMode mode;
        std::string frame;
        std::optional<Expected> message;
        std::string line;  // a log or console line the row must add
    };
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::vector<Row> rows = {
        {DialogMode::MULTI_TURN, R"({"type":"hello","session_id":"h1"})", std::nullopt,
         "[WebSocket] Received HELLO response"},
        {DialogMode::MULTI_TURN, R"({"type":"stt","text":"你好","session_id":"s1","extra":[1,{"a":2}]})",
         Expected{MessageType::STT, "你好", "", "s1"}, ""},
        {DialogMode::MULTI_TURN, R"({"text":"walk forward","type":"asr"})",
         Expected{MessageType::CONTROL, "walk forward", "", ""}, ""},
        {DialogMode::SINGLE_TURN, R"({"type":"asr","text":"walk forward","session_id":"s2"})",
         Expected{MessageType::CONTROL, "asr_complete_single_turn", "", "s2"},
         "[WebSocket] Single-turn ASR complete, notifying upper layer to close microphone"},
        {DialogMode::SINGLE_TURN, R"({"type":"asr","text":17})",
         Expected{MessageType::CONTROL, "asr_complete_single_turn", "", ""},
         "[WebSocket] Single-turn mode: ASR received, will close microphone"},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":"前进2秒"})",
         Expected{MessageType::CONTROL, "前进2秒", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":{"value":"lie_down","x":1}})",
         Expected{MessageType::CONTROL, "lie_down", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":{"speed": 1, "action":"坐下"}})",
         Expected{MessageType::CONTROL, R"({"action":"坐下","speed":1})", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":{"value":3}})",
         Expected{MessageType::CONTROL, R"({"value":3})", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":5})", Expected{MessageType::CONTROL, "", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":["a"]})", Expected{MessageType::CONTROL, "", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":null,"session_id":"s3"})",
         Expected{MessageType::CONTROL, "", "", "s3"}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"control"})", Expected{MessageType::CONTROL, "", "", ""}, ""},
        {DialogMode::MULTI_TURN, R"({"type":"tts","state":"start"})", Expected{MessageType::TTS, "", "start", ""},
         "[WebSocket] TTS state: start"},
        {DialogMode::MULTI_TURN, R"({"type":"tts","text":"好的","state":"sentence_end","session_id":"s4"})",
         Expected{MessageType::TTS, "好的", "sentence_end", "s4"}, "[WebSocket] TTS state: sentence_end"},
        {DialogMode::MULTI_TURN, R"({"type":"pong"})", std::nullopt, "[WebSocket] Unknown message type: pong"},
        {DialogMode::MULTI_TURN, R"({"type":"interrupt"})", std::nullopt,
         "[WebSocket] Unknown message type: interrupt"},
        {DialogMode::MULTI_TURN, R"({"type":"Control","value":"x"})", std::nullopt,
         "[WebSocket] Unknown message type: Control"},
        {DialogMode::MULTI_TURN, "hello there", std::nullopt, "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, R"({"type":"stt","text":"unterminated)", std::nullopt,
         "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, "[1,2]", std::nullopt, "[WebSocket] Received message without 'type' field"},
        {DialogMode::MULTI_TURN, "42", std::nullopt, "[WebSocket] Received message without 'type' field"},
        {DialogMode::MULTI_TURN, R"("stt")", std::nullopt, "[WebSocket] Received message without 'type' field"},
        {DialogMode::MULTI_TURN, R"({"text":"no type"})", std::nullopt,
         "[WebSocket] Received message without 'type' field"},
        {DialogMode::MULTI_TURN, R"({"type":5})", std::nullopt, "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, R"({"type":"stt","text":5})", std::nullopt, "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, R"({"type":"tts","state":true})", std::nullopt, "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, R"({"type":"control","session_id":7,"value":"x"})", std::nullopt,
         "[WebSocket] Failed to parse JSON: "},
        {DialogMode::MULTI_TURN, R"({"type":"control","value":{"a":)" + deep + "}}", std::nullopt,
         "[WebSocket] Failed to parse JSON: nested deeper than 64 levels"},
    };

    int sentinel = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        if (client.getDialogMode() != row.mode) {
            client.setDialogMode(row.mode);
        }
        const size_t before = received.messages().size();
        const size_t lines_before = row.line.empty() ? 0 : console_.count(row.line);
        ASSERT_TRUE(backend_->sendText(row.frame));
        const std::string mark = "sentinel-" + std::to_string(++sentinel);
        ASSERT_TRUE(backend_->sendText(R"({"type":"stt","text":")" + mark + R"("})"));
        ASSERT_TRUE(
            waitUntil([&] { return !received.messages().empty() && received.messages().back().text == mark; }, 3s));

        const auto messages = received.messages();
        const size_t added = messages.size() - before - 1;
        if (row.message) {
            ASSERT_EQ(added, 1u);
            const NetworkMessage& got = messages[before];
            EXPECT_EQ(got.type, row.message->type);
            EXPECT_EQ(got.text, row.message->text);
            EXPECT_EQ(got.state, row.message->state);
            EXPECT_EQ(got.session_id, row.message->session_id);
            EXPECT_TRUE(got.audio_data.empty());
            EXPECT_EQ(got.timestamp, 0u);
        } else {
            EXPECT_EQ(added, 0u);
        }
        if (!row.line.empty()) {
            EXPECT_TRUE(console_.waitFor(row.line, 2s, lines_before + 1)) << row.line;
        }
    }
    EXPECT_TRUE(console_.contains("[WebSocket] Dialog mode changed to: SINGLE_TURN"));
    EXPECT_TRUE(console_.contains("[WebSocket] Dialog mode set to: MULTI_TURN"));
    EXPECT_EQ(WebSocketClient::dialogModeToString(static_cast<DialogMode>(7)), "MULTI_TURN");

    // A binary frame is one piece of answer audio, byte for byte.
    const std::vector<uint8_t> mp3 = {0xFF, 0xFB, 0x90, 0x00, 0x00, 0x7F};
    const size_t before = received.messages().size();
    ASSERT_TRUE(backend_->sendBinary(mp3));
    ASSERT_TRUE(received.waitForMessages(before + 1));
    const NetworkMessage audio = received.messages()[before];
    EXPECT_EQ(audio.type, MessageType::TTS);
    EXPECT_EQ(audio.audio_data, mp3);
    EXPECT_TRUE(audio.text.empty() && audio.state.empty() && audio.session_id.empty());

    EXPECT_TRUE(client.isConnected());  // nothing above closed the link
    EXPECT_EQ(backend_->connectionCount(), 1);
}

TEST_F(WebSocketClientTest, ThrowingCallbacksAreContainedAndTheLinkStays) {
    startBackend();
    WebSocketClient client(15, 0);
    std::atomic<int> calls{0};
    client.setMessageCallback([&](const NetworkMessage&) {
        ++calls;
        throw std::runtime_error("refused transition");
    });
    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    ASSERT_TRUE(backend_->sendText(R"({"type":"tts","state":"start"})"));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Failed to parse JSON: refused transition", 3s));
    ASSERT_TRUE(backend_->sendBinary({1, 2, 3}));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Event handler failed: refused transition", 3s));
    ASSERT_TRUE(backend_->sendText(R"({"type":"stt","text":"still here"})"));
    EXPECT_TRUE(waitUntil([&] { return calls == 3; }, 3s));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(backend_->connectionCount(), 1);
}

TEST_F(WebSocketClientTest, SendsWhileConnectedAndRefusesThemOtherwise) {
    startBackend();
    WebSocketClient client(15, 0);

    NetworkMessage audio;
    audio.type = MessageType::AUDIO;
    audio.session_id = "s-1";
    audio.audio_data = {0x48, 0x01, 0x02, 0xFE, 0x00};
    EXPECT_FALSE(client.sendMessage(audio));
    EXPECT_FALSE(client.sendText("x"));
    EXPECT_FALSE(client.sendBinary({1}));
    EXPECT_TRUE(console_.waitFor("Cannot send message: not connected", 2s));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Cannot send text: not connected", 2s));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Cannot send binary: not connected", 2s));
    EXPECT_TRUE(console_.matching("Cannot send message: not connected").front().error);

    ASSERT_TRUE(client.connect(backend_->url()));
    EXPECT_TRUE(client.sendMessage(audio));
    NetworkMessage empty_audio;
    empty_audio.type = MessageType::AUDIO;
    empty_audio.session_id = "s-2";
    EXPECT_TRUE(client.sendMessage(empty_audio));
    NetworkMessage control;
    control.type = MessageType::CONTROL;
    control.session_id = "s-3";
    control.text = "not written";
    EXPECT_TRUE(client.sendMessage(control));

    ASSERT_TRUE(waitUntil([&] { return textFrames(*backend_, R"({"type":"control","session_id":"s-3"})") == 1; }, 3s));
    std::vector<ReceivedFrame> binaries;
    for (const ReceivedFrame& frame : backend_->frames()) {
        if (frame.binary) {
            binaries.push_back(frame);
        }
    }
    ASSERT_EQ(binaries.size(), 1u);
    EXPECT_EQ(binaries[0].data, audio.audio_data);  // exactly the Opus bytes, no header
    EXPECT_EQ(textFrames(*backend_, R"({"type":"audio","session_id":"s-2"})"), 1u);
}

TEST_F(WebSocketClientTest, HeartbeatPingsAndTheWatchdogRenewsASilentLink) {
    startBackend();
    WebSocketClient client(1, 0);
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(waitUntil([&] { return textFrames(*backend_, PING) >= 2 && backend_->pingsReceived() >= 2; }, 4s));
    EXPECT_FALSE(console_.contains("Heartbeat timeout"));

    // From now on only WebSocket pongs could keep the link; text pongs do not count.
    backend_->setAnswerPings(false);
    const auto silent_from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(backend_->sendText(R"({"type":"pong"})"));
    }
    ASSERT_TRUE(console_.waitFor("Heartbeat timeout, reconnecting...", 8s));
    const auto alarm = console_.matching("Heartbeat timeout, reconnecting...").front();
    EXPECT_TRUE(alarm.error);
    // More than three whole intervals since the last pong, which came at most an interval earlier.
    EXPECT_GE(alarm.at - silent_from, 2900ms);
    EXPECT_LE(alarm.at - silent_from, 6500ms);
    EXPECT_TRUE(console_.contains("[WebSocket] Unknown message type: pong"));

    ASSERT_TRUE(console_.waitFor("Reconnected successfully", 8s));
    const auto attempt = console_.matching("Reconnecting... (attempt 1)");
    ASSERT_EQ(attempt.size(), 1u);
    EXPECT_EQ(attempt[0].text, "Reconnecting... (attempt 1)");
    const auto reconnected = console_.matching("Reconnected successfully").front();
    EXPECT_GE(reconnected.at - attempt[0].at, 900ms);  // the first back-off is one second
    EXPECT_TRUE(waitUntil([&] { return backend_->connectionCount() == 2; }, 3s));  // the stale link was replaced
    EXPECT_EQ(client.getState(), ConnectionState::CONNECTED);
    EXPECT_EQ(textFrames(*backend_, HELLO), 1u);
}

TEST_F(WebSocketClientTest, DisconnectJoinsTheHeartbeatAndIsQuietWhenNeverConnected) {
    startBackend();
    {
        WebSocketClient never(15, 0);
        Received received(never);
        never.disconnect();
        EXPECT_TRUE(received.connections().empty());
    }
    EXPECT_FALSE(console_.contains("WebSocket disconnected"));

    WebSocketClient client(1, 0);
    Received received(client);
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(waitUntil([&] { return textFrames(*backend_, PING) >= 1; }, 3s));
    const auto before = std::chrono::steady_clock::now();
    client.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);  // the heartbeat wait is woken
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);
    EXPECT_TRUE(console_.contains("WebSocket disconnected"));
    EXPECT_FALSE(received.connections().back());
    const size_t pings = textFrames(*backend_, PING);
    EXPECT_FALSE(waitUntil([&] { return textFrames(*backend_, PING) > pings; }, 2500ms));
    client.disconnect();  // twice is harmless
}

TEST_F(WebSocketClientTest, DisconnectAfterThePeerWentAwayStillJoinsTheThreads) {
    startBackend();
    auto client = std::make_unique<WebSocketClient>(1, 0);
    ASSERT_TRUE(client->connect(backend_->url()));
    backend_->stop();
    ASSERT_TRUE(waitUntil([&] { return client->getState() == ConnectionState::DISCONNECTED; }, 3s));
    const size_t lines = console_.count("WebSocket disconnected");
    client->disconnect();
    EXPECT_EQ(console_.count("WebSocket disconnected"), lines);  // already reported by the close
    client.reset();  // a heartbeat thread left running would end the process here
}

TEST_F(WebSocketClientTest, RefusingBackendFailsAfterFiveSecondsThenTheTransportGetsThrough) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    WebSocketClient client(15, 0);
    Received received(client);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect("ws://127.0.0.1:" + std::to_string(port) + "/"));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 4900ms);
    EXPECT_LE(took, 7000ms);
    EXPECT_EQ(client.getState(), ConnectionState::ERROR);
    EXPECT_TRUE(console_.contains("[WebSocket] Connection timeout after 5 seconds"));
    EXPECT_TRUE(console_.contains("WebSocket error: connect: Connection refused"));
    EXPECT_FALSE(console_.contains("Sent HELLO message"));

    CloudBackendOptions options;
    options.port = port;
    startBackend(options);
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }, 6s));
    EXPECT_EQ(received.connections(), std::vector<bool>{true});
    // The open event alone neither says hello nor starts the heartbeat.
    EXPECT_FALSE(waitUntil([&] { return !backend_->frames().empty(); }, 1500ms));
}

TEST_F(WebSocketClientTest, SilentHandshakeFailsAfterFiveSecondsWithoutHello) {
    CloudBackendOptions options;
    options.handshake_delay = 6500ms;
    startBackend(options);
    WebSocketClient client(15, 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(backend_->url()));
    EXPECT_LE(std::chrono::steady_clock::now() - before, 7000ms);
    EXPECT_EQ(client.getState(), ConnectionState::ERROR);
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }, 5s));  // the slow handshake completes
    EXPECT_EQ(textFrames(*backend_, HELLO), 0u);
}

TEST_F(WebSocketClientTest, OversizedDownlinkMessageClosesTheLinkAsAProtocolError) {
    startBackend();
    WebSocketClient client(15, 0);
    Received received(client);
    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    ASSERT_TRUE(backend_->sendBinary(std::vector<uint8_t>((4u << 20) + 1, 0x11)));
    EXPECT_TRUE(console_.waitFor("[WebSocket] Connection closed: received message larger than 4194304 bytes", 5s));
    ASSERT_TRUE(waitUntil([&] { return backend_->connectionCount() == 2 && client.isConnected(); }, 5s));
    EXPECT_TRUE(received.messages().empty());
}

TEST_F(WebSocketClientTest, SecureLinkWithAPrivateCertificateAuthority) {
    const std::string certs = test::testCertificates();
    ASSERT_FALSE(certs.empty());
    CloudBackendOptions options;
    options.tls_cert_file = certs + "/server.pem";
    options.tls_key_file = certs + "/server.key";
    startBackend(options);
    WebSocketClient client(15, 0);
    Received received(client);
    client.setCaFile(certs + "/ca.pem");
    client.setDeviceInfo("dev", "cli", "secret");
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(backend_->waitForFrame([](const ReceivedFrame& frame) { return frame.text == HELLO; }, 3s));
    EXPECT_EQ(backend_->handshakes().at(0).headers.at("authorization"), "secret");
    ASSERT_TRUE(backend_->sendText(R"({"type":"stt","text":"over tls"})"));
    ASSERT_TRUE(received.waitForMessages(1));
    EXPECT_EQ(received.messages()[0].text, "over tls");
}

}  // namespace
}  // namespace parlen::network
