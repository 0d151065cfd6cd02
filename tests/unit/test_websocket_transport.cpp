// The WebSocket transport against the local dialog backend on loopback: events, pings, the
// bounded send buffer, the message size bound, background reconnection, stop, and TLS.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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
using test::waitUntil;
using Type = TransportEvent::Type;
using ReadyState = WebSocketTransport::ReadyState;

// Every event the transport reported, with its arrival time.
class EventLog {
public:
    struct Entry {
        TransportEvent event;
        std::chrono::steady_clock::time_point at;
    };

    WebSocketTransport::EventCallback callback() {
        return [this](const TransportEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{event, std::chrono::steady_clock::now()});
        };
    }

    std::vector<Entry> of(Type type) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> found;
        std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(found),
                     [type](const Entry& entry) { return entry.event.type == type; });
        return found;
    }

    size_t count(Type type) const { return of(type).size(); }

    bool waitFor(Type type, size_t times, std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return count(type) >= times; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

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

// A transport started on the backend's URL, once it has reported its link open.
std::unique_ptr<WebSocketTransport> openTransport(const CloudBackend& backend, EventLog& events,
                                                  const std::function<void(WebSocketTransport&)>& configure = {}) {
    auto transport = std::make_unique<WebSocketTransport>(events.callback());
    transport->setUrl(backend.url());
    if (configure) {
        configure(*transport);
    }
    transport->start();
    EXPECT_TRUE(events.waitFor(Type::OPEN, 1, 5s));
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
    transport.setUrl(backend->url("/dialog?device-id=d1&client-id=c 1"));  // a space is refused
    EXPECT_TRUE(transport.start());
    ASSERT_TRUE(events.waitFor(Type::ERROR, 1, 3s));
    EXPECT_NE(events.of(Type::ERROR)[0].event.reason.find("invalid URL"), std::string::npos);
    EXPECT_EQ(backend->connectionCount(), 0);

    transport.setUrl(backend->url("/dialog?device-id=d1&client-id=c1"));
    transport.setExtraHeaders({{"authorization", "secret token"}, {"x-extra", "1"}});
    ASSERT_TRUE(events.waitFor(Type::OPEN, 1, 5s));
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
    ASSERT_TRUE(events.waitFor(Type::MESSAGE, 2, 3s));
    const auto messages = events.of(Type::MESSAGE);
    EXPECT_FALSE(messages[0].event.binary);
    EXPECT_EQ(messages[0].event.payload, "你好");
    EXPECT_EQ(messages[0].event.wire_size, std::string("你好").size());
    EXPECT_TRUE(messages[1].event.binary);
    EXPECT_EQ(messages[1].event.payload, std::string(audio.begin(), audio.end()));
    EXPECT_EQ(messages[1].event.wire_size, audio.size());
}

TEST(WebSocketTransportTest, PingsAtTheIntervalAndReportsPongs) {
    auto backend = startBackend();
    EventLog events;
    auto transport = openTransport(*backend, events, [](WebSocketTransport& t) { t.setPingInterval(1s); });
    const auto opened = std::chrono::steady_clock::now();

    ASSERT_TRUE(waitUntil([&] { return backend->pingsReceived() >= 2; }, 4s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 1800ms);  // not faster than the interval
    ASSERT_TRUE(events.waitFor(Type::PONG, 2, 2s));

    backend->setAnswerPings(false);
    const int pings = backend->pingsReceived();
    ASSERT_TRUE(waitUntil([&] { return backend->pingsReceived() >= pings + 2; }, 4s));
    const size_t pongs = events.count(Type::PONG);
    ASSERT_TRUE(waitUntil([&] { return backend->pingsReceived() >= pings + 3; }, 3s));
    EXPECT_EQ(events.count(Type::PONG), pongs);
    EXPECT_EQ(events.count(Type::CLOSE), 0u);  // missing pongs alone do not end the link
}

TEST(WebSocketTransportTest, ReconnectsInTheBackgroundAfterADropOrAClose) {
    auto backend = startBackend();
    EventLog events;
    auto transport = openTransport(*backend, events);

    backend->dropConnection();
    ASSERT_TRUE(events.waitFor(Type::CLOSE, 1, 3s));
    EXPECT_EQ(events.of(Type::CLOSE)[0].event.close_code, 1006);
    ASSERT_TRUE(events.waitFor(Type::OPEN, 2, 3s));
    ASSERT_TRUE(waitUntil([&] { return backend->connectionCount() == 2; }, 3s));

    backend->closeConnection(4000, "going away for a test");
    ASSERT_TRUE(events.waitFor(Type::CLOSE, 2, 3s));
    EXPECT_EQ(events.of(Type::CLOSE)[1].event.close_code, 4000);
    ASSERT_TRUE(events.waitFor(Type::OPEN, 3, 3s));
    EXPECT_EQ(transport->getReadyState(), ReadyState::OPEN);
}

TEST(WebSocketTransportTest, RetriesWithAGrowingCappedWaitUntilTheServerIsBack) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    EventLog events;
    WebSocketTransport transport(events.callback());
    transport.setUrl("ws://127.0.0.1:" + std::to_string(port) + "/");
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::ERROR, 6, 12s));
    EXPECT_NE(events.of(Type::ERROR)[0].event.reason.find("connect"), std::string::npos);
    EXPECT_NE(transport.getReadyState(), ReadyState::OPEN);
    const auto errors = events.of(Type::ERROR);
    std::vector<std::chrono::milliseconds> gaps;
    for (size_t i = 1; i < errors.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(errors[i].at - errors[i - 1].at));
    }
    EXPECT_LT(gaps.front(), 1000ms);
    EXPECT_GT(gaps.back(), gaps.front());
    EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), 4500ms);  // capped at a few seconds

    CloudBackendOptions options;
    options.port = port;
    auto backend = startBackend(options);
    EXPECT_TRUE(events.waitFor(Type::OPEN, 1, 6s));
}

TEST(WebSocketTransportTest, FullSendBufferFailsTheSendInsteadOfGrowing) {
    auto backend = startBackend();
    std::mutex mutex;
    std::condition_variable released;
    bool hold = true;
    bool holding = false;
    std::atomic<int> opens{0};
    WebSocketTransport transport([&](const TransportEvent& event) {
        if (event.type == Type::OPEN) {
            ++opens;
        }
        if (event.type != Type::MESSAGE) {
            return;
        }
        // Keeps the network thread busy, so queued frames cannot be written meanwhile.
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        released.notify_all();
        released.wait(lock, [&] { return !hold; });
    });
    transport.setMaxQueuedFrames(4);
    transport.setUrl(backend->url());
    transport.start();
    ASSERT_TRUE(waitUntil([&] { return opens == 1; }, 5s));
    ASSERT_TRUE(backend->sendText("block"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, 3s, [&] { return holding; }));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(transport.sendText("frame " + std::to_string(i))) << i;
    }
    EXPECT_FALSE(transport.sendText("frame 4"));
    EXPECT_FALSE(transport.sendBinary({1, 2, 3}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
    }
    released.notify_all();

    EXPECT_TRUE(hasText(*backend, "frame 3"));
    EXPECT_TRUE(waitUntil([&] { return transport.sendText("after"); }, 2s));
    EXPECT_TRUE(hasText(*backend, "after"));
    for (const ReceivedFrame& frame : backend->frames()) {
        EXPECT_NE(frame.text, "frame 4");
    }
}

TEST(WebSocketTransportTest, OversizedMessageClosesTheLinkAndIsNotDelivered) {
    auto backend = startBackend();
    EventLog events;
    auto transport = openTransport(*backend, events, [](WebSocketTransport& t) { t.setMaxMessageSize(64 * 1024); });

    ASSERT_TRUE(backend->sendBinary(std::vector<uint8_t>(64 * 1024 + 1, 1)));
    ASSERT_TRUE(events.waitFor(Type::CLOSE, 1, 3s));
    EXPECT_EQ(events.of(Type::CLOSE)[0].event.close_code, 1009);
    EXPECT_EQ(events.count(Type::MESSAGE), 0u);

    ASSERT_TRUE(events.waitFor(Type::OPEN, 2, 3s));
    ASSERT_TRUE(waitUntil([&] { return backend->connectionCount() == 2; }, 3s));
    ASSERT_TRUE(backend->sendBinary(std::vector<uint8_t>(64 * 1024, 2)));
    ASSERT_TRUE(events.waitFor(Type::MESSAGE, 1, 3s));
    EXPECT_EQ(events.of(Type::MESSAGE)[0].event.payload.size(), 64u * 1024);
}

TEST(WebSocketTransportTest, StopClosesWithTheCodeAndEndsRetrying) {
    CloseObserver observer;
    CloudBackend backend(CloudBackendOptions{});
    backend.addObserver(&observer);
    ASSERT_TRUE(backend.start());
    EventLog events;
    {
        WebSocketTransport transport(events.callback());
        transport.setUrl(backend.url());
        transport.start();
        ASSERT_TRUE(events.waitFor(Type::OPEN, 1, 5s));
        const auto before = std::chrono::steady_clock::now();
        transport.stop(1000, "Normal closure");
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
        EXPECT_EQ(transport.getReadyState(), ReadyState::CLOSED);
        EXPECT_FALSE(transport.sendText("late"));
        EXPECT_FALSE(transport.start());
    }
    ASSERT_TRUE(waitUntil([&] { return !observer.closes().empty(); }, 3s));
    EXPECT_EQ(observer.closes()[0], "closed by client (code 1000, Normal closure)");
    const auto closes = events.of(Type::CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].event.close_code, 1000);
    EXPECT_EQ(closes[0].event.reason, "Normal closure");
    EXPECT_EQ(backend.connectionCount(), 1);
    backend.stop();
}

TEST(WebSocketTransportTest, StopWhileNothingAnswersIsPrompt) {
    const uint16_t port = test::unusedPort();
    ASSERT_NE(port, 0);
    EventLog events;
    WebSocketTransport transport(events.callback());
    transport.setUrl("ws://127.0.0.1:" + std::to_string(port) + "/");
    transport.start();
    ASSERT_TRUE(events.waitFor(Type::ERROR, 2, 5s));
    const auto before = std::chrono::steady_clock::now();
    transport.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// A peer that has taken the connection but not yet answered the upgrade: stop must not wait for
// the handshake's own time limit.
TEST(WebSocketTransportTest, StopDuringASlowHandshakeIsPrompt) {
    auto backend = startBackend();
    backend->setHandshakeDelay(20s);
    EventLog events;
    WebSocketTransport transport(events.callback());
    transport.setUrl(backend->url());
    transport.start();
    // The backend records the upgrade request on arrival, before it delays the answer.
    ASSERT_TRUE(waitUntil([&] { return backend->handshakes().size() == 1; }, 3s));
    ASSERT_EQ(transport.getReadyState(), ReadyState::CONNECTING);
    const auto before = std::chrono::steady_clock::now();
    transport.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(events.count(Type::OPEN), 0u);
}

TEST(WebSocketTransportTest, ReconnectReplacesAnOpenLink) {
    auto backend = startBackend();
    EventLog events;
    auto transport = openTransport(*backend, events);

    transport->reconnect();
    EXPECT_NE(transport->getReadyState(), ReadyState::OPEN);  // the stale link no longer counts
    ASSERT_TRUE(events.waitFor(Type::OPEN, 2, 5s));
    EXPECT_EQ(events.count(Type::CLOSE), 1u);
    EXPECT_TRUE(waitUntil([&] { return backend->connectionCount() == 2; }, 3s));
    EXPECT_EQ(transport->getReadyState(), ReadyState::OPEN);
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
        EventLog events;
        WebSocketTransport transport(events.callback());
        transport.setUrl(url);
        transport.setCaFile(ca_file);
        transport.start();
        waitUntil([&] { return events.count(Type::OPEN) + events.count(Type::ERROR) > 0; }, 5s);
        if (events.count(Type::OPEN) > 0) {
            return "";
        }
        const auto errors = events.of(Type::ERROR);
        return errors.empty() ? "no outcome" : errors[0].event.reason;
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

}  // namespace
}  // namespace parlen::network
