// Dialog-session bookkeeping, with its events on the real event bus.

#include <any>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_bus.h"
#include "network/session_manager.h"
#include "support/wait.h"

namespace parlen::network {
namespace {

using common::Event;
using common::EventBus;
using common::EventType;
using namespace std::chrono_literals;

// The bus worker reports deliveries on standard output too, at its own pace.
std::string withoutBusLines(const std::string& text) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(start, 10, "[EventBus]") != 0) {
            kept += text.substr(start, end - start);
        }
        start = end;
    }
    return kept;
}

// These lines were printed in this order, and nothing else but the bus worker's lines. The
// worker writes its lines in pieces, which may fall on either side of a line of the manager's;
// the manager writes each of its lines whole. The capture must not cut a line of the worker's.
testing::AssertionResult printedLines(const std::string& text, const std::vector<std::string>& lines) {
    std::string rest;
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line + "\n", at);
        if (found == std::string::npos) {
            return testing::AssertionFailure() << "no \"" << line << "\" where expected in:\n" << text;
        }
        rest += text.substr(at, found - at);
        at = found + line.size() + 1;
    }
    rest += text.substr(at);
    if (!withoutBusLines(rest).empty()) {
        return testing::AssertionFailure() << "more than the expected lines in:\n" << text;
    }
    return testing::AssertionSuccess();
}

// What the session manager published, as "START" or "END:<data>" ("END:" without data).
class SessionEvents {
public:
    explicit SessionEvents(EventBus& bus) : bus_(bus) {
        ids_ = bus_.subscribe({EventType::SESSION_START, EventType::SESSION_END},
                              [this](const Event& event) { record(event); });
    }
    ~SessionEvents() { bus_.unsubscribe(ids_); }

    std::vector<std::string> waitFor(size_t count) const {
        test::waitUntil([&] { return seen().size() >= count; }, 2s);
        return seen();
    }

    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void record(const Event& event) {
        EXPECT_EQ(event.source, "SessionManager");
        EXPECT_EQ(event.priority, common::EventPriority::NORMAL);
        std::string entry;
        if (event.type == EventType::SESSION_START) {
            EXPECT_FALSE(event.data.has_value());
            entry = "START";
        } else {
            entry = "END:";
            if (event.data.has_value()) {
                entry += std::any_cast<std::string>(event.data);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(entry);
    }

    EventBus& bus_;
    std::vector<uint32_t> ids_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Each test has a bus of its own; stopping it joins the worker, so nothing is delivered into the
// fixture once the test is over.
class SessionManagerTest : public testing::Test {
protected:
    void SetUp() override { bus_.start(); }
    void TearDown() override { bus_.stop(); }

    EventBus bus_;
    SessionEvents events_{bus_};
};

TEST_F(SessionManagerTest, SessionLifecycleAndIdAdoption) {
    SessionManager sessions(bus_);
    EXPECT_EQ(sessions.getCurrentSessionId(), "");
    EXPECT_FALSE(sessions.isSessionActive());
    EXPECT_EQ(sessions.getSessionDuration(), 0);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sessions.startSession();
    EXPECT_EQ(sessions.getCurrentSessionId(), "pending");
    EXPECT_TRUE(sessions.isSessionActive());
    sessions.setSessionId("A");
    sessions.setSessionId("B");
    sessions.setSessionId("A");
    events_.waitFor(1);  // the worker's line about it is out whole
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sessions.getCurrentSessionId(), "A");
    EXPECT_TRUE(printedLines(
        out, {"[SessionManager] WebSocket connection session started: pending",
              "[SessionManager] WebSocket session_id updated: pending -> A (for backend LLM context management)",
              "[SessionManager] WebSocket session_id updated: A -> A (for backend LLM context management)"}));
    EXPECT_EQ(err, "[SessionManager] WARNING: Ignoring attempt to change session_id from A to B\n");

    std::this_thread::sleep_for(20ms);  // so that the duration is measurably positive
    EXPECT_GE(sessions.getSessionDuration(), 20);

    testing::internal::CaptureStdout();
    sessions.endSession("interrupted");
    sessions.endSession("again");
    events_.waitFor(2);
    EXPECT_TRUE(printedLines(testing::internal::GetCapturedStdout(),
                             {"[SessionManager] Dialog session ended (reason: interrupted)"}));
    EXPECT_EQ(sessions.getCurrentSessionId(), "A");
    EXPECT_FALSE(sessions.isSessionActive());
    EXPECT_EQ(sessions.getSessionDuration(), 0);

    testing::internal::CaptureStderr();
    sessions.setSessionId("C");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SessionManager] Cannot set session_id: no active dialog session\n");
    EXPECT_EQ(sessions.getCurrentSessionId(), "A");

    EXPECT_EQ(events_.waitFor(2), (std::vector<std::string>{"START", "END:interrupted"}));
}

TEST_F(SessionManagerTest, NewSessionEndsThePreviousOneFirst) {
    std::vector<std::string> calls;  // outlives the manager, whose destructor still reports an end
    SessionManager sessions(bus_);
    sessions.setSessionStartCallback([&](const std::string& id) { calls.push_back("start:" + id); });
    sessions.setSessionEndCallback(
        [&](const std::string& id, const std::string& reason) { calls.push_back("end:" + id + ":" + reason); });

    sessions.startSession();
    sessions.setSessionId("backend-7");
    events_.waitFor(1);  // so that no line of the worker's straddles the capture
    testing::internal::CaptureStdout();
    sessions.startSession();
    events_.waitFor(3);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(sessions.getCurrentSessionId(), "pending");
    EXPECT_TRUE(printedLines(out, {"Ending previous session: backend-7",
                                   "[SessionManager] Dialog session ended (reason: new_session)",
                                   "[SessionManager] WebSocket connection session started: pending"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"start:pending", "end:backend-7:new_session", "start:pending"}));
    EXPECT_EQ(events_.waitFor(3), (std::vector<std::string>{"START", "END:new_session", "START"}));
}

TEST_F(SessionManagerTest, EmptyReasonPublishesNoDataAndDestructionEndsWithShutdown) {
    {
        SessionManager sessions(bus_);
        sessions.startSession();
        sessions.endSession("");
        sessions.startSession();
    }
    EXPECT_EQ(events_.waitFor(4), (std::vector<std::string>{"START", "END:", "START", "END:shutdown"}));
}

// The controller's threads (bus worker, network receive thread, capture thread) all use the manager.
TEST_F(SessionManagerTest, ConcurrentUseKeepsTheIdRule) {
    SessionManager sessions(bus_);
    std::string seen_inside;
    sessions.setSessionStartCallback([&](const std::string&) { seen_inside = sessions.getCurrentSessionId(); });

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::atomic<bool> bad_id{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            sessions.startSession();
            sessions.endSession("silence_timeout");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            sessions.setSessionId("backend-1");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string id = sessions.getCurrentSessionId();
            if (!id.empty() && id != "pending" && id != "backend-1") {
                bad_id = true;
            }
            sessions.isSessionActive();
            sessions.getSessionDuration();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad_id);
    EXPECT_EQ(seen_inside, "pending");  // the start callback runs under the recursive lock
    EXPECT_EQ(err.find("Ignoring attempt"), std::string::npos);
}

}  // namespace
}  // namespace parlen::network
