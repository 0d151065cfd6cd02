#pragma once

// What the backend received, kept in memory and, when a path is given, appended to a file as
// JSON lines (flushed line by line, so another process can follow it while it grows).
//
// Written on the network thread, read from any thread; every operation takes the one lock.

#include "backend_types.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace parlen::sim {

class FrameRecorder {
public:
    // False when the record file cannot be opened for appending.
    bool open(const std::string& record_path);

    void addHandshake(const Handshake& handshake);
    void addOpened(int connection);
    void addClosed(int connection, const std::string& why);
    void addFrame(const ReceivedFrame& frame);
    void addPing(int connection);

    std::vector<ReceivedFrame> frames() const;
    std::vector<Handshake> handshakes() const;
    int connectionCount() const;
    std::vector<int> openedConnections() const;  // in opening order
    int pingsReceived() const;
    int pingsReceived(int connection) const;
    // The text frames of one connection in arrival order (those not cleared).
    std::vector<std::string> textsReceived(int connection) const;
    bool waitForFrame(const std::function<bool(const ReceivedFrame&)>& predicate,
                      std::chrono::milliseconds timeout) const;
    void clearFrames();

private:
    void writeLine(const std::string& line);  // lock held

    mutable std::mutex mutex_;
    mutable std::condition_variable frame_added_;
    std::vector<ReceivedFrame> frames_;
    uint64_t cleared_before_ = 0;  // frames removed by clearFrames, so waiters keep their place
    std::vector<Handshake> handshakes_;
    std::vector<int> opened_;
    int pings_ = 0;
    std::map<int, int> pings_by_connection_;
    std::ofstream file_;
};

}  // namespace parlen::sim
