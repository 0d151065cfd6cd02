#pragma once

// Support for the cloud link tests: a capture of the console (standard output and standard error,
// where the client writes its console lines and the console log sink its log lines), the process
// logger on the console at debug level, a log of the transport's events, throw-away TLS material, a
// port nothing listens on, and a reading of the handshake's query of the tests' own.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_backend.h"
#include "common/logger.h"
#include "network/websocket_client.h"
#include "network/websocket_transport.h"
#include "support/process.h"
#include "support/wait.h"

namespace parlen::test {

inline void initializeConsoleLogging() {
    common::Logger::getInstance().initialize(true, false, "", common::LogLevel::DEBUG, 1, 1);
}

// Lines written to standard output and standard error from construction to destruction, each
// with the time it arrived; everything is passed through to the real streams as well.
class ConsoleCapture {
public:
    struct Line {
        bool error = false;  // standard error
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    ConsoleCapture() {
        flushAll();
        for (int stream = 0; stream < 2; ++stream) {
            const int fd = stream == 0 ? STDOUT_FILENO : STDERR_FILENO;
            int ends[2];
            if (pipe(ends) != 0) {
                std::abort();
            }
            saved_[stream] = dup(fd);
            dup2(ends[1], fd);
            close(ends[1]);
            read_end_[stream] = ends[0];
        }
        reader_ = std::thread([this] { readLoop(); });
    }

    ~ConsoleCapture() {
        flushAll();
        for (int stream = 0; stream < 2; ++stream) {
            dup2(saved_[stream], stream == 0 ? STDOUT_FILENO : STDERR_FILENO);  // the pipe's last writer goes
        }
        reader_.join();  // it passes what it read on to the saved streams until the very end
        for (int stream = 0; stream < 2; ++stream) {
            close(saved_[stream]);
            close(read_end_[stream]);
        }
    }

    // Everything written before the call, on any thread.
    std::vector<Line> lines() const {
        sync();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Lines containing the needle, in arrival order.
    std::vector<Line> matching(const std::string& needle) const {
        std::vector<Line> found;
        for (const Line& line : lines()) {
            if (line.text.find(needle) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    size_t count(const std::string& needle) const { return matching(needle).size(); }
    bool contains(const std::string& needle) const { return count(needle) > 0; }

    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t times = 1) const {
        return waitUntil([&] { return count(needle) >= times; }, timeout, std::chrono::milliseconds(10));
    }

    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

private:
    static constexpr char SYNC_MARK = '\x01';

    // Writes a numbered mark into both streams and waits until the reader has seen both.
    void sync() const {
        flushAll();
        const uint64_t number = ++sync_sent_;
        const std::string mark = std::string(1, SYNC_MARK) + std::to_string(number) + "\n";
        [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, mark.data(), mark.size());
        written = write(STDERR_FILENO, mark.data(), mark.size());
        std::unique_lock<std::mutex> lock(mutex_);
        synced_.wait_for(lock, std::chrono::seconds(2),
                         [&] { return sync_seen_[0] >= number && sync_seen_[1] >= number; });
    }

    static void flushAll() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        common::Logger::getInstance().flush();
    }

    void readLoop() {
        std::string pending[2];
        bool open[2] = {true, true};
        while (open[0] || open[1]) {
            pollfd fds[2] = {{read_end_[0], POLLIN, 0}, {read_end_[1], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            for (int stream = 0; stream < 2; ++stream) {
                if (!open[stream] || fds[stream].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t got = read(read_end_[stream], buffer, sizeof(buffer));
                if (got <= 0) {
                    if (!pending[stream].empty()) {
                        [[maybe_unused]] const ssize_t passed =
                            write(saved_[stream], pending[stream].data(), pending[stream].size());
                    }
                    open[stream] = false;
                    fds[stream].fd = -1;
                    continue;
                }
                pending[stream].append(buffer, static_cast<size_t>(got));
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t end = pending[stream].find('\n'); end != std::string::npos;
                     end = pending[stream].find('\n')) {
                    std::string text = pending[stream].substr(0, end);
                    pending[stream].erase(0, end + 1);
                    if (const size_t mark = text.find(SYNC_MARK); mark != std::string::npos) {
                        // A mark may land inside a line written in pieces; the piece before it
                        // belongs to the line that goes on after it.
                        sync_seen_[stream] = std::stoull(text.substr(mark + 1));
                        synced_.notify_all();
                        pending[stream].insert(0, text.substr(0, mark));
                        continue;
                    }
                    text += '\n';
                    [[maybe_unused]] const ssize_t passed = write(saved_[stream], text.data(), text.size());
                    text.pop_back();
                    lines_.push_back(Line{stream == 1, std::move(text), now});
                }
            }
        }
    }

    int saved_[2] = {-1, -1};
    int read_end_[2] = {-1, -1};
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable synced_;
    mutable std::atomic<uint64_t> sync_sent_{0};
    uint64_t sync_seen_[2] = {0, 0};
    std::vector<Line> lines_;
};

// Test certificates from sim/cloud/make_test_certs.sh (ca.pem, server.pem, server.key for
// "localhost" and 127.0.0.1, other_ca.pem), plus other_host.pem/.key: a certificate from the
// same CA for a name that is not this machine's. Made once per process, removed at its exit.
class TestCertificates {
public:
    TestCertificates() {
        const char* source_dir = std::getenv("PARLEN_SOURCE_DIR");
        const std::string script =
            std::string(source_dir != nullptr ? source_dir : ".") + "/sim/cloud/make_test_certs.sh";
        const std::string dir = dir_.path().string();
        const std::string make = "sh '" + script + "' '" + dir + "'";
        const std::string other =
            "cd '" + dir +
            "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout other_host.key -out other_host.csr -subj /CN=other.invalid 2>/dev/null && "
            "printf 'subjectAltName=DNS:other.invalid\\n' > other_host.ext && "
            "openssl x509 -req -in other_host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
            "-extfile other_host.ext -out other_host.pem 2>/dev/null";
        if (std::system(make.c_str()) == 0 && std::system(other.c_str()) == 0) {
            directory_ = dir;
        }
    }

    // Empty when the certificates could not be made.
    const std::string& directory() const { return directory_; }

private:
    TempDir dir_{"parlen-network-certs"};
    std::string directory_;
};

// Every event the transport reported, with its arrival time on the network thread.
class EventLog {
public:
    struct Entry {
        network::TransportEvent event;
        std::chrono::steady_clock::time_point at;
    };

    network::WebSocketTransport::EventCallback callback() {
        return [this](const network::TransportEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{event, std::chrono::steady_clock::now()});
        };
    }

    std::vector<Entry> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

    std::vector<Entry> of(network::TransportEvent::Type type) const {
        std::vector<Entry> found;
        for (const Entry& entry : all()) {
            if (entry.event.type == type) {
                found.push_back(entry);
            }
        }
        return found;
    }

    size_t count(network::TransportEvent::Type type) const { return of(type).size(); }

    bool waitFor(network::TransportEvent::Type type, size_t times,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return waitUntil([&] { return count(type) >= times; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct TlsAttempt {
    bool opened = false;
    std::string error;  // the reason of the first failure
    std::string reply;  // the first text frame that came back
};

// One wss:// link of the service's transport, trusting the authority in ca_file, with a "hello"
// as its greeting: what came of it once it had an answer, or failed.
inline TlsAttempt attemptTls(const std::string& url, const std::string& ca_file) {
    using Type = parlen::network::TransportEvent::Type;
    EventLog events;
    parlen::network::WebSocketTransport transport(events.callback());
    parlen::network::WebSocketSettings settings;
    settings.url = url;
    settings.ca_file = ca_file;
    settings.greeting = R"({"type":"hello"})";
    transport.setSettings(settings);
    transport.start();
    waitUntil([&] { return events.count(Type::ERROR) + events.count(Type::MESSAGE) > 0; }, std::chrono::seconds(5));
    transport.stop();
    TlsAttempt attempt;
    attempt.opened = events.count(Type::OPEN) > 0;
    if (const auto errors = events.of(Type::ERROR); !errors.empty()) {
        attempt.error = errors.front().event.reason;
    }
    if (const auto messages = events.of(Type::MESSAGE); !messages.empty()) {
        attempt.reply = messages.front().event.payload;
    }
    return attempt;
}

inline std::string testCertificates() {
    static const TestCertificates certificates;
    return certificates.directory();
}

// The client's timings shortened for tests: a heartbeat every 100 ms, a link without a pong
// dropped after 400 ms, retries after 30, 60, then 120 ms. connect() waits long enough for a
// loaded machine.
inline network::WebSocketClient::Timings fastTimings() {
    using namespace std::chrono_literals;
    network::WebSocketClient::Timings timings;
    timings.heartbeat_interval = 100ms;
    timings.watchdog_intervals = 4;
    timings.connect_wait = 3s;
    timings.retry_delays = {30ms, 60ms, 120ms};
    timings.healthy_after = 300ms;
    return timings;
}

// A loopback port that was free a moment ago and has nothing listening on it now.
inline uint16_t unusedPort() {
    sim::CloudBackend probe(sim::CloudBackendOptions{});
    if (!probe.start()) {
        return 0;
    }
    return probe.port();
}

// The items of a request target's query, their values percent-decoded ("+" stays "+").
inline std::map<std::string, std::string> queryItems(const std::string& target) {
    auto decode = [](const std::string& text) {
        std::string decoded;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += text[i];
            }
        }
        return decoded;
    };
    std::map<std::string, std::string> items;
    const size_t question = target.find('?');
    if (question == std::string::npos) {
        return items;
    }
    size_t start = question + 1;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('&', start), target.size());
        const std::string item = target.substr(start, end - start);
        const size_t equals = item.find('=');
        items[decode(item.substr(0, equals))] = equals == std::string::npos ? "" : decode(item.substr(equals + 1));
        start = end + 1;
    }
    return items;
}

}  // namespace parlen::test
