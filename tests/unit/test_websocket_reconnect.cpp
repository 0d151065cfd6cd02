// The client's one reconnection policy: the transport's retry waits with the client's retry
// limit. The limit ends in ERROR yet the link still comes back by itself; disconnect stops
// unlimited retries; and the default timings, kept by one test.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud_backend.h"
#include "network/websocket_client.h"
#include "test_network_support.h"

namespace parlen::network {
namespace {

using namespace std::chrono_literals;
using sim::CloudBackend;
using sim::CloudBackendOptions;
using test::ConsoleCapture;
using test::fastTimings;
using test::waitUntil;

constexpr const char* HELLO = R"({"type":"hello"})";

class WebSocketReconnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::initializeConsoleLogging(); }

    void SetUp() override {
        backend_ = std::make_unique<CloudBackend>(CloudBackendOptions{});
        ASSERT_TRUE(backend_->start());
    }

    // Connected, then the backend goes out of reach: the link drops and every retry is refused.
    void connectThenLoseTheBackend(WebSocketClient& client) {
        ASSERT_TRUE(client.connect(backend_->url()));
        ASSERT_TRUE(waitUntil([&] { return backend_->isClientConnected(); }, 3s));
        backend_->setRefusing(true);
        backend_->dropConnection();
    }

    ConsoleCapture console_;
    std::unique_ptr<CloudBackend> backend_;
};

TEST_F(WebSocketReconnectTest, RetryLimitEndsInErrorWhileTheLinkStillComesBackByItself) {
    WebSocketClient client(fastTimings(), 3);
    connectThenLoseTheBackend(client);

    ASSERT_TRUE(console_.waitFor("Reconnection failed after 3 attempts", 5s));
    EXPECT_EQ(client.getState(), ConnectionState::ERROR);
    EXPECT_TRUE(console_.matching("Reconnection failed after 3 attempts").front().error);
    const auto attempts = console_.matching("Reconnecting... (attempt ");
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].text, "Reconnecting... (attempt 1/3)");
    EXPECT_EQ(attempts[1].text, "Reconnecting... (attempt 2/3)");
    EXPECT_EQ(attempts[2].text, "Reconnecting... (attempt 3/3)");
    EXPECT_EQ(console_.count("WebSocket error: connect: Connection refused"), 3u);

    // Past the limit the retries go on quietly at the last wait; the backend's return ends them.
    const int handshakes = static_cast<int>(backend_->handshakes().size());
    backend_->setRefusing(false);
    ASSERT_TRUE(waitUntil([&] { return client.isConnected() && backend_->connectionCount() == 2; }, 5s));
    EXPECT_EQ(static_cast<int>(backend_->handshakes().size()), handshakes + 1);
    // Said once the hello has gone, a moment after the link opened.
    EXPECT_TRUE(console_.waitFor("Reconnected successfully", 3s));
    EXPECT_EQ(console_.count("Reconnecting... (attempt "), 3u);
    EXPECT_EQ(console_.count("Reconnection failed after 3 attempts"), 1u);
    ASSERT_TRUE(waitUntil([&] { return !backend_->textsReceived(2).empty(); }, 3s));
    EXPECT_EQ(backend_->textsReceived(2).front(), HELLO);

    // The count starts again once the new link has proved healthy: up for longer than 300 ms,
    // its pings answered.
    ASSERT_TRUE(waitUntil([&] { return backend_->pingsReceived(2) >= 5; }, 5s));
    backend_->dropConnection();
    ASSERT_TRUE(console_.waitFor("Reconnecting... (attempt 1/3)", 3s, 2));
    ASSERT_TRUE(waitUntil([&] { return client.isConnected() && backend_->connectionCount() == 3; }, 5s));
}

TEST_F(WebSocketReconnectTest, DisconnectStopsUnlimitedRetriesPromptly) {
    auto timings = fastTimings();
    timings.retry_delays = {30ms, 30ms, 5000ms};
    WebSocketClient client(timings, 0);
    connectThenLoseTheBackend(client);

    ASSERT_TRUE(console_.waitFor("Reconnecting... (attempt 3)", 5s));  // now waiting five seconds
    EXPECT_EQ(console_.matching("Reconnecting... (attempt ").front().text, "Reconnecting... (attempt 1)");
    EXPECT_EQ(client.getState(), ConnectionState::RECONNECTING);
    const auto before = std::chrono::steady_clock::now();
    client.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // of the 5 s; loose for a loaded machine
    EXPECT_TRUE(console_.matching("Reconnection stopped").front().error);
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);

    // Nothing tries any more, even with the backend back.
    backend_->setRefusing(false);
    EXPECT_FALSE(waitUntil([&] { return backend_->handshakes().size() > 1; }, 300ms));
    EXPECT_FALSE(console_.contains("Reconnecting... (attempt 4)"));
}

// The defaults, and one live reconnection with them: the first retry waits about a second.
TEST_F(WebSocketReconnectTest, DefaultTimings) {
    const WebSocketClient::Timings defaults;
    EXPECT_EQ(defaults.heartbeat_interval, 15s);
    EXPECT_EQ(defaults.watchdog_intervals, 3u);
    EXPECT_EQ(defaults.connect_wait, 5s);
    EXPECT_EQ(defaults.retry_delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    EXPECT_DOUBLE_EQ(defaults.retry_jitter, 0.2);
    EXPECT_EQ(defaults.healthy_after, 30s);
    EXPECT_EQ(defaults.handshake_timeout, 10s);

    WebSocketClient client(15, 0);
    ASSERT_TRUE(client.connect(backend_->url()));
    ASSERT_TRUE(waitUntil([&] { return backend_->isClientConnected(); }, 3s));
    const auto dropped = std::chrono::steady_clock::now();
    backend_->dropConnection();
    ASSERT_TRUE(waitUntil([&] { return backend_->connectionCount() == 2 && client.isConnected(); }, 5s));
    const auto took = std::chrono::steady_clock::now() - dropped;
    EXPECT_GE(took, 800ms);   // a second less its jitter
    EXPECT_LE(took, 3500ms);  // generous for a loaded machine
    ASSERT_TRUE(waitUntil([&] { return !backend_->textsReceived(2).empty(); }, 3s));
    EXPECT_EQ(backend_->textsReceived(2).front(), HELLO);
    EXPECT_EQ(backend_->pingsReceived(2), 0);  // the first ping is 15 s away
}

}  // namespace
}  // namespace parlen::network
