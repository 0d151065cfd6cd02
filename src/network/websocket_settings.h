#pragma once

// What the WebSocket transport makes each link with and how it keeps it: copied for every
// connection attempt, so a change takes effect from the next one.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace parlen::network {

struct WebSocketSettings {
    std::string url;
    std::map<std::string, std::string> extra_headers;
    std::string ca_file;                                 // empty: the system's trusted certificates
    std::size_t max_message_bytes = 4u << 20;            // a larger received message ends the link
    std::chrono::milliseconds handshake_timeout{60000};  // TCP connect, TLS and the upgrade together

    // Sent as the first frame of every link, before anything given to send(); empty: none.
    std::string greeting;
    // While a link is open: a ping frame every interval, after this text frame when it is not
    // empty. 0: neither.
    std::chrono::milliseconds ping_interval{0};
    std::string heartbeat_text;
    // A link that has had no pong (nor, at first, its opening) for this long is dropped and
    // replaced like any broken link. 0: no watchdog.
    std::chrono::milliseconds pong_timeout{0};

    // The waits before the retries after a failed attempt or a lost link: the first before
    // retry 1, and so on; the last repeats for as long as the retries go on. Never empty.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(4000)};
    // Each wait is its delay times a random factor in [1 - jitter, 1 + jitter].
    double retry_jitter = 0.2;
    // The waits start again from the first only after a link that stayed open this long and had a
    // pong (or, without pings, stayed open this long): a backend that accepts and then drops every
    // link is retried with growing waits, like one that refuses.
    std::chrono::milliseconds healthy_after{30000};
};

}  // namespace parlen::network
