// The cloud link client against the local dialog backend on loopback: the opening handshake and
// its percent-encoded query, every opening of the link as a whole session (hello first, the
// heartbeat, the pong watchdog, one connection callback), the downlink mapping, bad input, sends
// and how the uplink reports its failures, disconnect, a slow handshake, and wss:// with a
// private CA. Timings are shortened; every wait is on an event with a deadline.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
using test::fastTimings;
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

NetworkMessage audioMessage() {
    NetworkMessage audio;
    audio.type = MessageType::AUDIO;
    audio.session_id = "s-1";
    audio.audio_data = {0x48, 0x01, 0x02, 0xFE, 0x00};
    return audio;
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

    // The newest link once it is newer than `after` and the client has it, or 0.
    int newLink(const WebSocketClient& client, int after) const {
        int link = 0;
        waitUntil(
            [&] {
                const auto opened = backend_->openedConnections();
                link = opened.empty() ? 0 : opened.back();
                return link > after && client.isConnected();
            },
            5s);
        return link > after ? link : 0;
    }

    // A whole session on this link: the hello is its first text and there only once, and the
    // heartbeat runs on it (ping frames and ping texts).
    void expectWholeSession(int link) const {
        SCOPED_TRACE("link " + std::to_string(link));
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto texts = backend_->textsReceived(link);
                return backend_->pingsReceived(link) >= 2 && std::count(texts.begin(), texts.end(), PING) >= 2;
            },
            5s));
        const auto texts = backend_->textsReceived(link);
        EXPECT_EQ(texts.front(), HELLO);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), HELLO), 1);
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
        WebSocketClient client(fastTimings(), 0);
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
        EXPECT_TRUE(console_.waitFor("[WebSocket] Received HELLO response", 3s));
    }
    const std::string base = backend_->url("/dialog");
    EXPECT_TRUE(console_.contains("Device info set: device_id=dev-1, client_id=cli-1"));
    EXPECT_TRUE(console_.contains("Connecting to: " + base + "?device-id=dev-1&client-id=cli-1"));
    EXPECT_TRUE(console_.contains("[WebSocket] Connecting to: " + base + "?device-id=dev-1&client-id=cli-1"));
    EXPECT_TRUE(console_.contains("[WebSocket] Connected successfully"));
    EXPECT_TRUE(console_.contains("Sent HELLO message"));
    EXPECT_TRUE(console_.contains("WebSocket connected to: " + base));
    EXPECT_FALSE(console_.contains("tok-8f3a"));
}

// Ids with characters that mean something in a URL, or that a request line cannot hold, reach
// the backend as they were.
TEST_F(WebSocketClientTest, QueryValuesArePercentEncoded) {
    startBackend();
    struct Row {
        std::string device_id, client_id, session_id;
    };
    const std::vector<Row> rows = {
        {"dev 1", "a&b=c", ""},
        {"x#y/z", "机器人-1", "s?1"},
        {"100%", "~._-AZaz09", "%41"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device_id + " " + row.client_id);
        WebSocketClient client(fastTimings(), 0);
        client.setDeviceInfo(row.device_id, row.client_id, "");
        if (!row.session_id.empty()) {
            client.setSessionId(row.session_id);
        }
        ASSERT_TRUE(connectAndWait(client, backend_->url("/dialog")));
        const std::string target = backend_->handshakes().back().target;
        EXPECT_EQ(target.find_first_of(" #\x80\xE6"), std::string::npos) << target;
        std::map<std::string, std::string> expected = {{"device-id", row.device_id}, {"client-id", row.client_id}};
        if (!row.session_id.empty()) {
            expected["session-id"] = row.session_id;
        }
        EXPECT_EQ(test::queryItems(target), expected) << target;
    }
    EXPECT_EQ(backend_->handshakes()[0].target, "/dialog?device-id=dev%201&client-id=a%26b%3Dc");
    EXPECT_EQ(backend_->handshakes()[2].target, "/dialog?device-id=100%25&client-id=~._-AZaz09&session-id=%2541");
}

TEST_F(WebSocketClientTest, EmptyTokenSendsNoHeaderAndEmptyIdsLeaveTheUrlAsIs) {
    startBackend();
    {
        WebSocketClient client(fastTimings(), 0);
        client.setDeviceInfo("", "", "");
        ASSERT_TRUE(client.connect(backend_->url("/plain")));
    }
    {
        WebSocketClient client(fastTimings(), 0);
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

// Each way the link can come back is a whole session, and a backend that stops answering pings
// is noticed on each kind of link; the watchdog's own replacement is checked as well. The
// connection callback reports every opening and every end once, in turn.
TEST_F(WebSocketClientTest, EveryOpeningIsAWholeSessionAndASilentBackendIsNoticedOnIt) {
    startBackend();
    WebSocketClient client(fastTimings(), 0);
    Received received(client);
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(client.connect(backend_->url()));  // already connected: nothing happens

    struct Opening {
        std::string how;
        std::function<void()> cause;
    };
    const std::vector<Opening> openings = {
        {"the first connect", [] {}},
        {"a drop by the backend", [&] { backend_->dropConnection(); }},
        {"a close frame from the backend", [&] { backend_->closeConnection(1001, "going away"); }},
        {"the backend restarted on its port", [&] { ASSERT_TRUE(backend_->restart()); }},
        {"the backend unreachable for a while",
         [&] {
             backend_->setRefusing(true);
             const size_t refused = console_.count("WebSocket error: connect: Connection refused");
             backend_->dropConnection();
             ASSERT_TRUE(console_.waitFor("WebSocket error: connect: Connection refused", 5s, refused + 2));
             backend_->setRefusing(false);
         }},
    };
    int link = 0;
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.how);
        opening.cause();
        link = newLink(client, link);
        ASSERT_NE(link, 0);
        expectWholeSession(link);

        const size_t alarms = console_.count("Heartbeat timeout, reconnecting...");
        backend_->setAnswerPings(false);
        ASSERT_TRUE(console_.waitFor("Heartbeat timeout, reconnecting...", 5s, alarms + 1));
        link = newLink(client, link);
        ASSERT_NE(link, 0);
        backend_->setAnswerPings(true);
        // The link opened during the silence may be replaced once more; check the one that stays.
        ASSERT_TRUE(waitUntil(
            [&] {
                link = backend_->openedConnections().back();
                return client.isConnected() && backend_->pingsReceived(link) >= 6;
            },
            5s));
        expectWholeSession(link);
    }

    const size_t opened = backend_->openedConnections().size();
    ASSERT_TRUE(waitUntil([&] { return received.connections().size() == 2 * opened - 1; }, 3s));
    const auto connections = received.connections();
    for (size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i], i % 2 == 0) << "callback " << i;
    }
    EXPECT_EQ(console_.count("Sent HELLO message"), opened);
    EXPECT_EQ(console_.count("Reconnected successfully"), opened - 1);
    EXPECT_EQ(client.getState(), ConnectionState::CONNECTED);
}

// The robot booted before its network: connect() gives up after its wait, the transport gets
// through later by itself, and that link is a whole session too, watched like any other.
TEST_F(WebSocketClientTest, LateLinkAfterAFailedConnectIsAWholeSession) {
    CloudBackendOptions options;
    options.answer_pings = false;
    startBackend(options);
    backend_->setRefusing(true);
    auto timings = fastTimings();
    timings.connect_wait = 300ms;
    WebSocketClient client(timings, 0);
    Received received(client);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(backend_->url()));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 300ms);
    EXPECT_LE(took, 4000ms);  // generous for a loaded machine, and short of the default wait (5 s)
    EXPECT_EQ(client.getState(), ConnectionState::ERROR);
    EXPECT_TRUE(console_.contains("[WebSocket] Connection timeout after 300 ms"));
    EXPECT_TRUE(console_.contains("WebSocket error: connect: Connection refused"));
    EXPECT_TRUE(console_.contains("Reconnecting... (attempt 1)"));
    EXPECT_FALSE(console_.contains("Sent HELLO message"));

    backend_->setRefusing(false);
    const int link = newLink(client, 0);
    ASSERT_NE(link, 0);
    // The callback comes just after the state changes; the failed connect brought none. The
    // unanswered pings may already have closed the link again by the time it is read.
    ASSERT_TRUE(waitUntil([&] { return !received.connections().empty(); }, 3s));
    EXPECT_TRUE(received.connections().front());
    EXPECT_TRUE(console_.contains("Reconnected successfully"));
    expectWholeSession(link);
    // The backend answers no ping: this link and the one replacing it are both found out.
    ASSERT_TRUE(console_.waitFor("Heartbeat timeout, reconnecting...", 5s, 2));
    EXPECT_GE(backend_->connectionCount(), 2);
    const auto alarm = console_.matching("Heartbeat timeout, reconnecting...").front();
    EXPECT_TRUE(alarm.error);
}

// A handshake slower than connect()'s wait: connect reports failure, then the link opens and is
// a whole session like any other.
TEST_F(WebSocketClientTest, SlowHandshakeFailsTheConnectThenOpensAWholeSession) {
    CloudBackendOptions options;
    options.handshake_delay = 500ms;
    startBackend(options);
    auto timings = fastTimings();
    timings.connect_wait = 150ms;
    WebSocketClient client(timings, 0);
    Received received(client);
    EXPECT_FALSE(client.connect(backend_->url()));
    EXPECT_EQ(client.getState(), ConnectionState::ERROR);
    const int link = newLink(client, 0);
    ASSERT_EQ(link, 1);  // the attempt under way, not a new one
    expectWholeSession(link);
    ASSERT_TRUE(waitUntil([&] { return !received.connections().empty(); }, 3s));
    EXPECT_EQ(received.connections(), std::vector<bool>{true});
}

// A stop during start-up: disconnect() on another thread ends connect()'s wait at once, and
// nothing is left trying.
TEST_F(WebSocketClientTest, DisconnectEndsAConnectWaitAtOnce) {
    startBackend();
    backend_->setRefusing(true);
    auto timings = fastTimings();
    timings.connect_wait = 10s;
    WebSocketClient client(timings, 0);
    std::atomic<bool> connected{true};
    std::thread connecting([&] { connected = client.connect(backend_->url()); });
    ASSERT_TRUE(console_.waitFor("Reconnecting... (attempt 1)", 5s));  // in the wait now
    const auto disconnecting = std::chrono::steady_clock::now();
    client.disconnect();
    connecting.join();
    // The wait had more than nine seconds left; the bound is generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - disconnecting, 5s);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(console_.contains("[WebSocket] Connection wait ended by disconnect"));
    EXPECT_FALSE(console_.contains("[WebSocket] Connection timeout"));
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);
}

// Each row: a text frame from the backend and either the message it must become or the log
// line of its being dropped. After every row a sentinel proves that nothing else was delivered.
TEST_F(WebSocketClientTest, DownlinkMappingTable) {
    startBackend();
    WebSocketClient client(fastTimings(), 0);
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
         Expected{MessageType::ASR, "walk forward", "", ""}, ""},
        // The dialog mode changes nothing here: what a final recognition means is the dialog's.
        {DialogMode::SINGLE_TURN, R"({"type":"asr","text":"walk forward","session_id":"s2"})",
         Expected{MessageType::ASR, "walk forward", "", "s2"}, ""},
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
    WebSocketClient client(fastTimings(), 0);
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
    WebSocketClient client(fastTimings(), 0);

    const NetworkMessage audio = audioMessage();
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

// The uplink sends a packet every 60 ms: while the link is down one line says so, and one line
// counts the dropped packets when sending works again; frames that the closing link dropped from
// its queue are counted the same way.
TEST_F(WebSocketClientTest, UplinkFailuresAreReportedOncePerEpisode) {
    startBackend();
    auto timings = fastTimings();
    timings.heartbeat_interval = 15s;  // the network thread is held below: no watchdog meanwhile
    WebSocketClient client(timings, 0);
    const NetworkMessage audio = audioMessage();
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(client.sendMessage(audio));
    }
    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    EXPECT_TRUE(client.sendMessage(audio));
    EXPECT_TRUE(client.sendMessage(audio));
    EXPECT_TRUE(console_.waitFor("Sending again: 20 messages dropped", 2s));
    EXPECT_EQ(console_.count("Cannot send message: not connected"), 1u);
    EXPECT_TRUE(console_.matching("Sending again: ").front().error);

    // Hold the network thread in the message callback, so that sends wait in the queue, then
    // disconnect: what was not written before the close frame is dropped with the link.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool hold = true;
    client.setMessageCallback([&](const NetworkMessage&) {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    });
    ASSERT_TRUE(backend_->sendText(R"({"type":"stt","text":"hold"})"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 3s, [&] { return holding; }));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client.sendMessage(audio));
    }
    std::thread disconnecting([&] { client.disconnect(); });
    // Logged once the close is queued behind the four.
    EXPECT_TRUE(console_.waitFor("[WebSocket] Stopping (close code 1000, Normal closure)", 5s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
    }
    changed.notify_all();
    disconnecting.join();  // the closing handshake is complete: the backend has read all it got
    client.setMessageCallback(nullptr);
    const auto frames = backend_->frames();
    const auto delivered =
        std::count_if(frames.begin(), frames.end(), [](const ReceivedFrame& frame) { return frame.binary; }) - 2;
    // The first of the four may have been written before the close; the others never are.
    const auto dropped = 4 - delivered;
    ASSERT_GE(dropped, 3);
    EXPECT_EQ(console_.count("Cannot send message: not connected"), 2u);

    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    EXPECT_TRUE(client.sendMessage(audio));
    EXPECT_TRUE(console_.waitFor("Sending again: " + std::to_string(dropped) + " messages dropped", 2s));
}

TEST_F(WebSocketClientTest, DisconnectStopsTheHeartbeatAndIsQuietWhenNeverConnected) {
    startBackend();
    {
        WebSocketClient never(fastTimings(), 0);
        Received received(never);
        never.disconnect();
        EXPECT_TRUE(received.connections().empty());
    }
    EXPECT_FALSE(console_.contains("WebSocket disconnected"));

    WebSocketClient client(fastTimings(), 0);
    Received received(client);
    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    ASSERT_TRUE(waitUntil([&] { return textFrames(*backend_, PING) >= 1; }, 3s));
    const auto before = std::chrono::steady_clock::now();
    client.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);
    EXPECT_TRUE(console_.contains("WebSocket disconnected"));
    EXPECT_EQ(received.connections(), (std::vector<bool>{true, false}));
    const size_t pings = textFrames(*backend_, PING);
    // Five heartbeat intervals without a ping.
    EXPECT_FALSE(waitUntil([&] { return textFrames(*backend_, PING) > pings; }, 500ms));
    EXPECT_EQ(backend_->connectionCount(), 1);
    client.disconnect();  // twice is harmless
    EXPECT_EQ(console_.count("WebSocket disconnected"), 1u);
}

TEST_F(WebSocketClientTest, PeerGoneLeavesTheClientReconnectingUntilDisconnect) {
    startBackend();
    WebSocketClient client(fastTimings(), 0);
    Received received(client);
    ASSERT_TRUE(connectAndWait(client, backend_->url()));
    backend_->stop();
    ASSERT_TRUE(waitUntil([&] { return client.getState() == ConnectionState::RECONNECTING; }, 3s));
    ASSERT_TRUE(console_.waitFor("Reconnecting... (attempt 2)", 3s));
    EXPECT_EQ(received.connections(), (std::vector<bool>{true, false}));
    client.disconnect();
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);
    EXPECT_TRUE(console_.contains("Reconnection stopped"));
    EXPECT_TRUE(console_.contains("WebSocket disconnected"));
    EXPECT_EQ(received.connections(), (std::vector<bool>{true, false}));  // the end was reported once
}

TEST_F(WebSocketClientTest, OversizedDownlinkMessageClosesTheLinkAsAProtocolError) {
    startBackend();
    // The backend's pongs wait behind the 4 MiB, which a slow (sanitised) build may take longer
    // to move than the short watchdog allows.
    auto timings = fastTimings();
    timings.heartbeat_interval = 15s;
    WebSocketClient client(timings, 0);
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
    WebSocketClient client(fastTimings(), 0);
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
