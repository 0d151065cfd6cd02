// The client's reconnection after a watchdog alarm when the backend is gone: the 1 s, 2 s, 4 s
// back-off, each attempt waiting up to 5 s, the retry limit ending in ERROR, and disconnect
// stopping unlimited attempts.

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
using test::waitUntil;

class WebSocketReconnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::initializeConsoleLogging(); }

    // Connects to a backend that never answers pings, waits for the watchdog alarm and takes the
    // backend away before the first attempt.
    void connectAndLoseTheBackend(WebSocketClient& client) {
        CloudBackendOptions options;
        options.answer_pings = false;
        backend_ = std::make_unique<CloudBackend>(options);
        ASSERT_TRUE(backend_->start());
        ASSERT_TRUE(client.connect(backend_->url()));
        ASSERT_TRUE(waitUntil([&] { return client.getState() == ConnectionState::RECONNECTING; }, 8s));
        backend_->stop();
    }

    ConsoleCapture console_;
    std::unique_ptr<CloudBackend> backend_;
};

std::chrono::milliseconds between(const ConsoleCapture::Line& from, const ConsoleCapture::Line& to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to.at - from.at);
}

TEST_F(WebSocketReconnectTest, RetryLimitEndsInErrorAfterBackedOffAttempts) {
    WebSocketClient client(1, 3);
    connectAndLoseTheBackend(client);

    ASSERT_TRUE(console_.waitFor("Reconnection failed after 3 attempts", 30s));
    EXPECT_TRUE(waitUntil([&] { return client.getState() == ConnectionState::ERROR; }, 1s));
    const auto attempts = console_.matching("Reconnecting... (attempt ");
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].text, "Reconnecting... (attempt 1/3)");
    EXPECT_EQ(attempts[1].text, "Reconnecting... (attempt 2/3)");
    EXPECT_EQ(attempts[2].text, "Reconnecting... (attempt 3/3)");
    const auto failed = console_.matching("Reconnection failed after 3 attempts").front();
    EXPECT_TRUE(failed.error);

    // Each attempt: its back-off, then up to five seconds for the link.
    const std::chrono::milliseconds expected[] = {6000ms, 7000ms, 9000ms};
    const ConsoleCapture::Line* marks[] = {&attempts[0], &attempts[1], &attempts[2], &failed};
    for (int i = 0; i < 3; ++i) {
        const auto gap = between(*marks[i], *marks[i + 1]);
        EXPECT_GE(gap, expected[i] - 300ms) << "after attempt " << i + 1;
        EXPECT_LE(gap, expected[i] + 1500ms) << "after attempt " << i + 1;
    }
    EXPECT_EQ(console_.count("[WebSocket] Connection timeout after 5 seconds"), 3u);
    EXPECT_EQ(console_.count("Heartbeat timeout, reconnecting..."), 1u);  // not evaluated meanwhile
    EXPECT_FALSE(console_.contains("Reconnected successfully"));
}

TEST_F(WebSocketReconnectTest, DisconnectStopsUnlimitedAttempts) {
    WebSocketClient client(1, 0);
    connectAndLoseTheBackend(client);

    ASSERT_TRUE(console_.waitFor("Reconnecting... (attempt 2)", 10s));
    EXPECT_EQ(console_.matching("Reconnecting... (attempt ").front().text, "Reconnecting... (attempt 1)");
    const auto before = std::chrono::steady_clock::now();
    client.disconnect();  // during the two-second back-off
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_TRUE(console_.waitFor("Reconnection stopped", 1s));
    EXPECT_TRUE(console_.matching("Reconnection stopped").front().error);
    EXPECT_EQ(client.getState(), ConnectionState::DISCONNECTED);
    EXPECT_FALSE(console_.contains("Reconnecting... (attempt 3)"));
}

}  // namespace
}  // namespace parlen::network
