#pragma once

// Plain records of the local dialog backend: its settings and what it received.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace parlen::sim {

struct CloudBackendOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                             // 0: pick a free port; port() tells which
    std::string tls_cert_file, tls_key_file;       // both set: serve wss:// (TLS)
    std::string expected_token;                    // non-empty: the "authorization" header must equal it, else 401
    std::string record_path;                       // non-empty: every received frame appended as one JSON line
    bool answer_pings = true;                      // false: ignore pings (a silent backend)
    std::chrono::milliseconds handshake_delay{0};  // a slow handshake
    bool auto_hello = true;                        // answer a client "hello" with the backend's hello reply
};

struct ReceivedFrame {
    uint64_t wall_ms = 0;    // system clock, milliseconds since the Unix epoch
    int64_t steady_us = 0;   // monotonic clock, comparable with other processes' steady clocks
    int connection = 0;      // 1 for the first accepted TCP connection, then 2, 3, ...
    bool binary = false;
    std::string text;
    std::vector<uint8_t> data;
    int opus_samples = -1;  // -1: not decodable / text
};

struct Handshake {
    int connection = 0;
    std::string target;                          // path with its query, as the client sent it
    std::map<std::string, std::string> headers;  // lower-case names
    bool accepted = false;                       // false: refused with 401 (or 400 for a plain HTTP request)
};

}  // namespace parlen::sim
