#pragma once

// A ws:// or wss:// address split into what the opening handshake needs.

#include <optional>
#include <string>

namespace parlen::network {

struct WebSocketUrl {
    bool secure = false;  // wss://
    std::string host;     // without the brackets of an IPv6 literal
    std::string port;     // "80" or "443" when the address names none
    std::string target;   // path and query exactly as written, "/" when empty

    // The value of the Host header: the host, and the port when the address names one.
    std::string host_header;

    // Empty for anything but a ws:// or wss:// address with a host, a valid port, and no spaces
    // or control characters (they would break the request line). The fragment is not sent.
    static std::optional<WebSocketUrl> parse(const std::string& url);

    // The value as it may stand in a query item: every byte but letters, digits and "-._~" as
    // %XX, so that spaces, "&", "=", "#", "/" and UTF-8 text arrive as they were.
    static std::string encodeQueryValue(const std::string& value);
};

}  // namespace parlen::network
