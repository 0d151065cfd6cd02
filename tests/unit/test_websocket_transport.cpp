// The WebSocket transport against the local dialog backend on loopback: events, the greeting and
// the heartbeat of every link, the pong watchdog, the retry waits and attempt count, the bounded
// send buffer and what a closing link discards, the message size bound, stop and start again,
// and TLS. Timings are shortened; every wait is on an event with a deadline.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_backend.h"
#include "network/websocket_transport.h"
#include "test_network_support.h"

namespace parlen::network {
namespace {

using namespace std::chrono_literals;
using sim::CloudBackend;
using sim::CloudBackendOptions;
using sim::ReceivedFrame;
using test::EventLog;
using test::waitUntil;
using Type = TransportEvent::Type;
using ReadyState = WebSocketTransport::ReadyState;

class CloseObserver : public sim::BackendObserver {
public:
    void onClosed(int /*connection*/, const std::string& why) override {
        std::lock_guard<std::mutex> lock(mutex_);
        closes_.push_back(why);
    }
    std::vector<std::string> closes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> closes_;
};

std::unique_ptr<CloudBackend> startBackend(CloudBackendOptions options = {}) {
    auto backend = std::make_unique<CloudBackend>(std::move(options));
    EXPECT_TRUE(backend->start());
    return backend;
}

WebSocketSettings settingsFor(const std::string& url) {
    WebSocketSettings settings;
    settings.url = url;
    settings.retry_delays = {20ms, 40ms};
    settings.retry_jitter = 0;  // exact waits; the jitter has a test of its own
    return settings;
}

// A transport started on the backend's URL, once the backend has taken its link.
std::unique_ptr<WebSocketTransport> openTransport(const CloudBackend& backend, EventLog& events,
                                                  WebSocketSettings settings = {}) {
    if (settings.url.empty()) {
        settings = settingsFor(backend.url());
    }
    auto transport = std::make_unique<WebSocketTransport>(events.callback());
    transport->setSettings(settings);
    transport->start();
    EXPECT_TRUE(events.waitFor(Type::OPEN, 1));
    // The client sees the link open a moment before the backend has taken it.
    EXPECT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 3s));
    return transport;
}

bool hasText(const CloudBackend& backend, const std::string& text) {
    return backend.waitForFrame([&](const ReceivedFrame& frame) { return !frame.binary && frame.text == text; }, 3s);
}

TEST(WebSocketTransportTest, OpensWithTargetAndHeadersAndCarriesFramesBothWays) {
    CloudBackendOptions options;
    options.auto_hello = false;
    auto backend = startBackend(options);
    EventLog events;
    WebSocketTransport transport(events.callback());
    transport.setSettings(settingsFor(backend->url("/dialog?device-id=d1&client-id=c 1")));  // a space is refused
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::ERROR, 1));
    EXPECT_NE(events.of(Type::ERROR)[0].event.reason.find("invalid URL"), std::string::npos);
    EXPECT_EQ(backend->connectionCount(), 0);

    WebSocketSettings settings = settingsFor(backend->url("/dialog?device-id=d1&client-id=c1"));
    settings.extra_headers = {{"authorization", "secret token"}, {"x-extra", "1"}};
    transport.setSettings(settings);  // taken by the next retry
    ASSERT_TRUE(events.waitFor(Type::OPEN, 1));
    EXPECT_EQ(transport.getReadyState(), ReadyState::OPEN);
    const auto handshakes = backend->handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/dialog?device-id=d1&client-id=c1");
    EXPECT_EQ(handshakes[0].headers.at("authorization"), "secret token");
    EXPECT_EQ(handshakes[0].headers.at("x-extra"), "1");

    EXPECT_TRUE(transport.sendText(R"({"type":"hello"})"));
    const std::vector<uint8_t> opus = {0x78, 0x00, 0xFF, 0x10};
    EXPECT_TRUE(transport.sendBinary(opus));
    EXPECT_TRUE(hasText(*backend, R"({"type":"hello"})"));
    EXPECT_TRUE(
        backend->waitForFrame([&](const ReceivedFrame& frame) { return frame.binary && frame.data == opus; }, 3s));

    ASSERT_TRUE(backend->sendText("你好"));
    const std::vector<uint8_t> audio(3000, 0x5A);
    ASSERT_TRUE(backend->sendBinary(audio));
    ASSERT_TRUE(events.waitFor(Type::MESSAGE, 2));
    const auto messages = events.of(Type::MESSAGE);
    EXPECT_FALSE(messages[0].event.binary);
    EXPECT_EQ(messages[0].event.payload, "你好");
    EXPECT_EQ(messages[0].event.wire_size, std::string("你好").size());
    EXPECT_TRUE(messages[1].event.binary);
    EXPECT_EQ(messages[1].event.payload, std::string(audio.begin(), audio.end()));
    EXPECT_EQ(messages[1].event.wire_size, audio.size());
}

// Every link, the first and each one after a drop or a close by the backend, starts with the
// greeting even while another thread sends as fast as it can, then gets its heartbeat.
TEST(WebSocketTransportTest, EveryLinkStartsWithTheGreetingThenGetsItsHeartbeat) {
    auto backend = startBackend();
    EventLog events;
    WebSocketSettings settings = settingsFor(backend->url());
    settings.greeting = "greeting";
    settings.heartbeat_text = "beat";
    settings.ping_interval = 50ms;
    auto transport = openTransport(*backend, events, settings);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            transport->sendText("payload");
            std::this_thread::sleep_for(200us);  // pacing, so that the machine keeps up
        }
    });

    const std::vector<std::function<void()>> breaks = {
        [&] { backend->dropConnection(); },
        [&] { backend->closeConnection(4000, "going away for a test"); },
    };
    for (size_t i = 0; i <= breaks.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i + 1));
        ASSERT_TRUE(waitUntil([&] { return backend->connectionCount() == static_cast<int>(i + 1); }, 5s));
        const int link = backend->openedConnections().back();
        ASSERT_TRUE(waitUntil([&] { return backend->pingsReceived(link) >= 2; }, 5s));
        const auto texts = backend->textsReceived(link);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "greeting");
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "greeting"), 1);
        EXPECT_GE(std::count(texts.begin(), texts.end(), "beat"), 1);
        EXPECT_GT(std::count(texts.begin(), texts.end(), "payload"), 0);
        if (i < breaks.size()) {
            breaks[i]();
        }
    }
    sending = false;
    sender.join();
    const auto closes = events.of(Type::CLOSE);
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].event.close_code, 1006);
    EXPECT_EQ(closes[1].event.close_code, 4000);
    EXPECT_EQ(closes[1].event.reason, "going away for a test");
    EXPECT_EQ(events.count(Type::OPEN), 3u);
    EXPECT_GE(events.count(Type::PONG), 2u);
}

// The watchdog drops a link that has had no pong for the timeout, on the first link and on each
// one that replaces it, and leaves a link alone once the pongs come back.
TEST(WebSocketTransportTest, WatchdogReplacesEverySilentLink) {
    CloudBackendOptions options;
    options.answer_pings = false;
    auto backend = startBackend(options);
    EventLog events;
    WebSocketSettings settings = settingsFor(backend->url());
    settings.ping_interval = 50ms;
    settings.pong_timeout = 300ms;
    auto transport = openTransport(*backend, events, settings);

    ASSERT_TRUE(events.waitFor(Type::PONG_TIMEOUT, 2));
    ASSERT_TRUE(events.waitFor(Type::OPEN, 3));
    backend->setAnswerPings(true);
    const auto closes = events.of(Type::CLOSE);
    ASSERT_GE(closes.size(), 2u);
    EXPECT_EQ(closes[0].event.close_code, 1006);
    EXPECT_EQ(closes[0].event.reason, "no pong for 300 ms");
    // Each silent link lived for the timeout from its opening, not from some older pong; the upper
    // bound, ten times the timeout, is for a loaded machine under a sanitizer.
    const auto all = events.all();
    std::vector<std::chrono::milliseconds> lives;
    std::chrono::steady_clock::time_point opened;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].event.type == Type::OPEN) {
            opened = all[i].at;
        } else if (all[i].event.type == Type::PONG_TIMEOUT) {
            ASSERT_LT(i + 1, all.size());
            EXPECT_EQ(all[i + 1].event.type, Type::CLOSE);  // at once, nothing between
            lives.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(all[i].at - opened));
        }
    }
    ASSERT_GE(lives.size(), 2u);
    for (const auto life : lives) {
        EXPECT_GE(life, 290ms);
        EXPECT_LE(life, 3000ms);
    }

    // Answered again: a link outlives many timeouts. (The link open at the change may have been
    // too far into its silence to be saved; its successor is not.)
    const size_t alarms = events.count(Type::PONG_TIMEOUT);
    ASSERT_TRUE(waitUntil([&] { return backend->pingsReceived(backend->openedConnections().back()) >= 20; }, 5s));
    EXPECT_LE(events.count(Type::PONG_TIMEOUT), alarms + 1);
    EXPECT_EQ(events.count(Type::OPEN), events.count(Type::CLOSE) + 1);
}

TEST(WebSocketTransportTest, RetriesAfterTheGivenWaitsWhileNothingAnswers) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    EventLog events;
    WebSocketTransport transport(events.callback());
    WebSocketSettings settings = settingsFor("ws://127.0.0.1:" + std::to_string(port) + "/");
    settings.retry_delays = {50ms, 100ms, 200ms};
    transport.setSettings(settings);
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::ERROR, 6));
    EXPECT_NE(transport.getReadyState(), ReadyState::OPEN);

    const auto errors = events.of(Type::ERROR);
    const auto retries = events.of(Type::RETRY);
    EXPECT_NE(errors[0].event.reason.find("connect"), std::string::npos);
    const std::vector<std::chrono::milliseconds> expected = {50ms, 100ms, 200ms, 200ms, 200ms};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("retry " + std::to_string(i + 1));
        EXPECT_EQ(errors[i].event.attempt, i);
        ASSERT_GT(retries.size(), i);
        EXPECT_EQ(retries[i].event.attempt, i + 1);
        EXPECT_EQ(retries[i].event.delay, expected[i]);
        // A timer never runs early; late only by the machine's load (the upper bound is for a loaded
        // machine under a sanitizer: it catches a timer lost or waited out far too long).
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(errors[i + 1].at - errors[i].at);
        EXPECT_GE(gap, expected[i]);
        EXPECT_LE(gap, expected[i] + 3000ms);
    }
}

// A backend that accepts every upgrade and closes at once (overloaded, misconfigured): each such
// link is a failed attempt, so the waits grow as against a refusing one. Only a link that stayed
// up with pongs for healthy_after starts them again from the first.
TEST(WebSocketTransportTest, OnlyAHealthyLinkStartsTheWaitsAgain) {
    auto backend = startBackend();
    EventLog events;
    WebSocketSettings settings = settingsFor(backend->url());
    settings.retry_delays = {50ms, 100ms, 200ms, 400ms};
    settings.ping_interval = 50ms;
    settings.healthy_after = 300ms;
    auto transport = openTransport(*backend, events, settings);

    const std::vector<std::chrono::milliseconds> expected = {50ms, 100ms, 200ms, 400ms, 400ms};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i + 1));
        ASSERT_TRUE(events.waitFor(Type::OPEN, i + 1));
        // The backend closes its newest connection: wait until it has taken this one.
        ASSERT_TRUE(waitUntil([&] { return backend->openedConnections().size() == i + 1; }, 5s));
        backend->closeConnection(1013, "try again later");
        ASSERT_TRUE(events.waitFor(Type::RETRY, i + 1));
        const auto retry = events.of(Type::RETRY)[i];
        EXPECT_EQ(retry.event.attempt, i + 1);
        EXPECT_EQ(retry.event.delay, expected[i]);
    }
    const auto closes = events.of(Type::CLOSE);
    const auto opens = events.of(Type::OPEN);
    for (size_t i = 0; i + 1 < opens.size() && i < closes.size(); ++i) {
        EXPECT_GE(opens[i + 1].at - closes[i].at, expected[i]);
    }

    // Up with pongs for longer than healthy_after: the next loss waits the first delay again.
    ASSERT_TRUE(events.waitFor(Type::OPEN, expected.size() + 1));
    ASSERT_TRUE(waitUntil([&] { return backend->openedConnections().size() == expected.size() + 1; }, 5s));
    const auto opened = events.of(Type::OPEN).back().at;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto pongs = events.of(Type::PONG);
            return !pongs.empty() && pongs.back().at > opened && std::chrono::steady_clock::now() - opened > 400ms;
        },
        5s));
    backend->closeConnection(1001, "going away");
    ASSERT_TRUE(events.waitFor(Type::RETRY, expected.size() + 1));
    EXPECT_EQ(events.of(Type::RETRY).back().event.attempt, 1u);
    EXPECT_EQ(events.of(Type::RETRY).back().event.delay, 50ms);
}

// A backend that takes the TCP connection and never answers the upgrade: the attempt is
// abandoned at the handshake bound and retried, instead of hanging for Beast's own limit.
TEST(WebSocketTransportTest, AHungUpgradeIsAbandonedAtItsBound) {
    auto backend = startBackend();
    backend->setHandshakeDelay(60s);
    EventLog events;
    WebSocketSettings settings = settingsFor(backend->url());
    settings.handshake_timeout = 300ms;
    WebSocketTransport transport(events.callback());
    transport.setSettings(settings);
    const auto started = std::chrono::steady_clock::now();
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::ERROR, 1, 10s));
    const auto failed = events.of(Type::ERROR).front();
    EXPECT_GE(failed.at - started, 300ms);
    EXPECT_LT(failed.at - started, 5s);  // far below the 30 s it would otherwise hold
    EXPECT_NE(failed.event.reason.find("handshake"), std::string::npos) << failed.event.reason;
    // And tried again: a second upgrade request reaches the backend.
    ASSERT_TRUE(waitUntil([&] { return backend->handshakes().size() >= 2; }, 5s));
    EXPECT_EQ(events.count(Type::OPEN), 0u);
}

// Holds the network thread inside the event callback while a received message is handled, so
// that sends queue up behind it.
class HeldNetworkThread {
public:
    WebSocketTransport::EventCallback callback(EventLog& events) {
        return [this, log = events.callback()](const TransportEvent& event) {
            log(event);
            if (event.type != Type::MESSAGE) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
        };
    }

    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 3s, [&] { return holding_; });
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = true;
    bool holding_ = false;
};

// Starts the transport and has the backend send one message, which the held callback keeps the
// network thread on: what is sent afterwards queues up until `held.release()`.
void openAndHold(WebSocketTransport& transport, CloudBackend& backend, EventLog& events, HeldNetworkThread& held) {
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::OPEN, 1));
    ASSERT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 3s));
    ASSERT_TRUE(backend.sendText("block"));
    ASSERT_TRUE(held.waitUntilHeld());
}

TEST(WebSocketTransportTest, FullSendBufferFailsTheSendInsteadOfGrowing) {
    auto backend = startBackend();
    EventLog events;
    HeldNetworkThread held;
    WebSocketTransport transport(held.callback(events));
    transport.setMaxQueuedFrames(4);
    transport.setSettings(settingsFor(backend->url()));
    ASSERT_NO_FATAL_FAILURE(openAndHold(transport, *backend, events, held));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(transport.sendText("frame " + std::to_string(i))) << i;
    }
    EXPECT_FALSE(transport.sendText("frame 4"));
    EXPECT_FALSE(transport.sendBinary({1, 2, 3}));
    held.release();

    EXPECT_TRUE(hasText(*backend, "frame 3"));
    EXPECT_TRUE(waitUntil([&] { return transport.sendText("after"); }, 2s));
    EXPECT_TRUE(hasText(*backend, "after"));
    for (const ReceivedFrame& frame : backend->frames()) {
        EXPECT_NE(frame.text, "frame 4");
    }
}

// Frames still waiting when the link closes are not written; the close reports how many.
TEST(WebSocketTransportTest, ClosingLinkReportsTheFramesItDiscarded) {
    CloseObserver observer;
    auto backend = startBackend();
    backend->addObserver(&observer);
    EventLog events;
    HeldNetworkThread held;
    WebSocketTransport transport(held.callback(events));
    transport.setSettings(settingsFor(backend->url()));
    ASSERT_NO_FATAL_FAILURE(openAndHold(transport, *backend, events, held));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(transport.sendText("frame " + std::to_string(i)));
    }
    // Queued behind the four sends: the first is being written when the link is dropped.
    transport.reconnect();
    held.release();

    ASSERT_TRUE(events.waitFor(Type::OPEN, 2));
    const auto closes = events.of(Type::CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].event.discarded_frames, 3u);
    // The one in flight either went out or is reported with the next opening.
    EXPECT_LE(events.of(Type::OPEN)[1].event.discarded_frames, 1u);
    ASSERT_TRUE(waitUntil([&] { return !observer.closes().empty(); }, 3s));
    for (const ReceivedFrame& frame : backend->frames()) {
        EXPECT_TRUE(frame.text != "frame 1" && frame.text != "frame 2" && frame.text != "frame 3") << frame.text;
    }
    backend->removeObserver(&observer);
}

TEST(WebSocketTransportTest, OversizedMessageClosesTheLinkAndIsNotDelivered) {
    auto backend = startBackend();
    EventLog events;
    WebSocketSettings settings = settingsFor(backend->url());
    settings.max_message_bytes = 64 * 1024;
    auto transport = openTransport(*backend, events, settings);

    ASSERT_TRUE(backend->sendBinary(std::vector<uint8_t>(64 * 1024 + 1, 1)));
    ASSERT_TRUE(events.waitFor(Type::CLOSE, 1));
    EXPECT_EQ(events.of(Type::CLOSE)[0].event.close_code, 1009);
    EXPECT_EQ(events.count(Type::MESSAGE), 0u);

    ASSERT_TRUE(events.waitFor(Type::OPEN, 2));
    ASSERT_TRUE(waitUntil([&] { return backend->connectionCount() == 2 && backend->isClientConnected(); }, 3s));
    ASSERT_TRUE(backend->sendBinary(std::vector<uint8_t>(64 * 1024, 2)));
    ASSERT_TRUE(events.waitFor(Type::MESSAGE, 1));
    EXPECT_EQ(events.of(Type::MESSAGE)[0].event.payload.size(), 64u * 1024);
}

TEST(WebSocketTransportTest, StopClosesWithTheCodeEndsRetryingAndStartBeginsAgain) {
    CloseObserver observer;
    CloudBackend backend(CloudBackendOptions{});
    backend.addObserver(&observer);
    ASSERT_TRUE(backend.start());
    EventLog events;
    WebSocketSettings settings = settingsFor(backend.url());
    settings.greeting = "greeting";
    settings.ping_interval = 50ms;
    settings.pong_timeout = 1s;
    {
        WebSocketTransport transport(events.callback());
        transport.setSettings(settings);
        transport.start();
        ASSERT_TRUE(events.waitFor(Type::OPEN, 1));
        const auto before = std::chrono::steady_clock::now();
        transport.stop(1000, "Normal closure");
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
        EXPECT_EQ(transport.getReadyState(), ReadyState::CLOSED);
        EXPECT_FALSE(transport.sendText("late"));
        ASSERT_TRUE(waitUntil([&] { return !observer.closes().empty(); }, 3s));
        EXPECT_EQ(observer.closes()[0], "closed by client (code 1000, Normal closure)");
        const auto closes = events.of(Type::CLOSE);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].event.close_code, 1000);
        EXPECT_EQ(closes[0].event.reason, "Normal closure");
        EXPECT_EQ(events.count(Type::RETRY), 0u);

        transport.start();  // a whole new link, greeting first, then its heartbeat
        ASSERT_TRUE(events.waitFor(Type::OPEN, 2));
        ASSERT_TRUE(waitUntil([&] { return backend.pingsReceived(2) >= 2; }, 3s));
        EXPECT_EQ(backend.textsReceived(2).front(), "greeting");
        const size_t pongs = events.count(Type::PONG);
        ASSERT_TRUE(events.waitFor(Type::PONG, pongs + 2));
    }
    const auto closes = events.of(Type::CLOSE);
    ASSERT_EQ(closes.size(), 2u);  // the destructor closed the second link
    EXPECT_EQ(closes[1].event.reason, "Normal closure");
    backend.removeObserver(&observer);
    backend.stop();
}

TEST(WebSocketTransportTest, StopWhileNothingAnswersIsPrompt) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    EventLog events;
    WebSocketTransport transport(events.callback());
    WebSocketSettings settings = settingsFor("ws://127.0.0.1:" + std::to_string(port) + "/");
    settings.retry_delays = {20ms, 5000ms};
    transport.setSettings(settings);
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::RETRY, 2));  // now waiting five seconds
    const auto before = std::chrono::steady_clock::now();
    transport.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// A peer that has taken the connection but not yet answered the upgrade: stop must not wait for
// the handshake's own time limit.
TEST(WebSocketTransportTest, StopDuringASlowHandshakeIsPrompt) {
    auto backend = startBackend();
    backend->setHandshakeDelay(20s);
    EventLog events;
    WebSocketTransport transport(events.callback());
    transport.setSettings(settingsFor(backend->url()));
    transport.start();
    // The backend records the upgrade request on arrival, before it delays the answer.
    ASSERT_TRUE(waitUntil([&] { return backend->handshakes().size() == 1; }, 3s));
    ASSERT_EQ(transport.getReadyState(), ReadyState::CONNECTING);
    const auto before = std::chrono::steady_clock::now();
    transport.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // of the 20 s; loose for a loaded machine
    EXPECT_EQ(events.count(Type::OPEN), 0u);
}

// reconnect() replaces an open link at once, and an attempt stuck in a slow handshake, with one
// made with the latest settings.
TEST(WebSocketTransportTest, ReconnectReplacesTheLinkWithTheLatestSettings) {
    auto backend = startBackend();
    EventLog events;
    auto transport = openTransport(*backend, events);

    transport->setSettings(settingsFor(backend->url("/second")));
    transport->reconnect();
    EXPECT_NE(transport->getReadyState(), ReadyState::OPEN);  // the stale link no longer counts
    ASSERT_TRUE(events.waitFor(Type::OPEN, 2));
    EXPECT_EQ(events.count(Type::CLOSE), 1u);
    EXPECT_EQ(events.count(Type::RETRY), 0u);
    ASSERT_TRUE(waitUntil([&] { return backend->connectionCount() == 2; }, 3s));
    EXPECT_EQ(backend->handshakes().back().target, "/second");

    backend->setHandshakeDelay(20s);
    backend->dropConnection();
    ASSERT_TRUE(waitUntil([&] { return backend->handshakes().size() == 3; }, 3s));  // stuck
    backend->setHandshakeDelay(0ms);
    transport->setSettings(settingsFor(backend->url("/third")));
    transport->reconnect();
    ASSERT_TRUE(events.waitFor(Type::OPEN, 3));
    EXPECT_EQ(backend->handshakes().back().target, "/third");
    EXPECT_EQ(events.count(Type::ERROR), 0u);  // the abandoned attempt did not fail
}

// wss:// against the backend with certificates made for this test run.
class WebSocketTransportTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs_ = test::testCertificates();
        ASSERT_FALSE(certs_.empty()) << "could not make the test certificates";
    }

    std::unique_ptr<CloudBackend> startTlsBackend(const std::string& name) {
        CloudBackendOptions options;
        options.tls_cert_file = certs_ + "/" + name + ".pem";
        options.tls_key_file = certs_ + "/" + name + ".key";
        return startBackend(options);
    }

    // The reason of the first failure, or empty when the link opened.
    std::string outcome(const std::string& url, const std::string& ca_file) {
        const test::TlsAttempt attempt = test::attemptTls(url, ca_file);
        if (attempt.opened) {
            return "";
        }
        return attempt.error.empty() ? "no outcome" : attempt.error;
    }

    std::string certs_;
};

TEST_F(WebSocketTransportTlsTest, TrustedServerOpensByNameAndByAddress) {
    auto backend = startTlsBackend("server");
    ASSERT_EQ(backend->url().rfind("wss://localhost:", 0), 0u);
    EXPECT_EQ(outcome(backend->url(), certs_ + "/ca.pem"), "");
    // The certificate names 127.0.0.1 too; an address is checked as an address.
    EXPECT_EQ(outcome("wss://127.0.0.1:" + std::to_string(backend->port()) + "/", certs_ + "/ca.pem"), "");
    EXPECT_TRUE(waitUntil([&] { return backend->connectionCount() >= 2; }, 3s));
}

TEST_F(WebSocketTransportTlsTest, UnverifiableServersAreRefused) {
    auto backend = startTlsBackend("server");
    const std::string untrusted_system = outcome(backend->url(), "");
    EXPECT_NE(untrusted_system.find("TLS handshake failed"), std::string::npos) << untrusted_system;
    EXPECT_NE(untrusted_system.find("server certificate refused"), std::string::npos) << untrusted_system;

    const std::string other_ca = outcome(backend->url(), certs_ + "/other_ca.pem");
    EXPECT_NE(other_ca.find("server certificate refused"), std::string::npos) << other_ca;

    const std::string missing = outcome(backend->url(), certs_ + "/no_such_ca.pem");
    EXPECT_NE(missing.find("cannot load CA file"), std::string::npos) << missing;
    EXPECT_EQ(backend->connectionCount(), 0);
}

TEST_F(WebSocketTransportTlsTest, CertificateForAnotherNameIsRefused) {
    auto backend = startTlsBackend("other_host");
    const std::string by_name = outcome(backend->url(), certs_ + "/ca.pem");
    EXPECT_NE(by_name.find("hostname mismatch"), std::string::npos) << by_name;
    const std::string by_address =
        outcome("wss://127.0.0.1:" + std::to_string(backend->port()) + "/", certs_ + "/ca.pem");
    EXPECT_NE(by_address.find("IP address mismatch"), std::string::npos) << by_address;
    EXPECT_EQ(backend->connectionCount(), 0);
}

// The watchdog's view of the network thread: it comes round every 250 ms while it works, a step
// that hangs (here an event handler that waits) shows as a stall growing for as long as it hangs,
// and a stopped transport shows none.
TEST(WebSocketTransportTest, AStepThatHangsShowsAsAStall) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    WebSocketTransport transport([&](const TransportEvent& event) {
        if (event.type != Type::ERROR) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    EXPECT_EQ(transport.stalledFor(), 0ms);
    WebSocketSettings settings = settingsFor("ws://127.0.0.1:" + std::to_string(port) + "/");
    settings.retry_delays = {60000ms};  // one failed attempt, then a long wait
    transport.setSettings(settings);
    transport.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
    }
    EXPECT_TRUE(waitUntil([&] { return transport.stalledFor() >= 1500ms; }, 10s)) << "the stall does not show";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Turning again: the stall falls back below a couple of pulses.
    EXPECT_TRUE(waitUntil([&] { return transport.stalledFor() < 1000ms; }, 10s));
    transport.stop();
    EXPECT_EQ(transport.stalledFor(), 0ms);
}

}  // namespace
}  // namespace parlen::network
