#pragma once

// The program's readable account of the backend: one line per handshake, connection, text
// message and ping, and one summary line per run of audio frames (in either direction), so a
// person can follow a dialog without a line per 60 ms packet.
//
// Observer calls come on the backend's network thread; say() and flushIdle() from any other.
// Every line is flushed at once (the output is often a pipe read by a test).

#include "backend_observer.h"
#include "backend_types.h"

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace parlen::sim {

class ConsoleReporter : public BackendObserver {
public:
    explicit ConsoleReporter(std::ostream& out);

    void say(const std::string& line);
    // Ends runs of audio that have been quiet for a second; call it now and then.
    void flushIdle();

    void onHandshake(const Handshake& handshake) override;
    void onOpened(int connection) override;
    void onClosed(int connection, const std::string& why) override;
    void onReceived(const ReceivedFrame& frame, const std::vector<int16_t>& pcm) override;
    void onPing(int connection, bool answered) override;
    void onSent(int connection, bool binary, const std::string& text, std::size_t size) override;

private:
    struct AudioRun {
        int frames = 0;
        std::size_t bytes = 0;
        long long samples = 0;
        int undecodable = 0;
        std::chrono::steady_clock::time_point last;
    };
    // A run's key: the connection, negative for what the backend sent.
    void endRun(int key);           // lock held
    void endRuns(int connection);   // lock held
    void line(const std::string& text);  // lock held

    std::ostream& out_;
    std::mutex mutex_;
    std::map<int, AudioRun> runs_;
};

}  // namespace parlen::sim
