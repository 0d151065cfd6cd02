/*
 * Splits a WebSocket address by hand into the parts an opening handshake needs, and
 * percent-encodes values for its query. parse refuses blanks first, then takes off the scheme and
 * the fragment, cuts the authority from the target and finally separates host and port, giving up
 * with an empty result at the first part that does not fit. Nothing is kept between calls.
 */
#include "network/websocket_url.h"

#include <algorithm>
#include <cctype>

namespace parlen::network {
namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // Without the casts, a byte above 0x7f could reach std::tolower as a negative value, which
        // is undefined.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

bool isValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // At most five digits get here, so std::stoi cannot overflow: "99999" converts and then fails
    // the range check.
    const int value = std::stoi(port);
    return value > 0 && value <= 65535;
}

}  // namespace

std::optional<WebSocketUrl> WebSocketUrl::parse(const std::string& url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        })) {
        return std::nullopt;
    }
    WebSocketUrl result;
    std::string rest;
    if (startsWithNoCase(url, "wss://")) {
        result.secure = true;
        rest = url.substr(6);
    } else if (startsWithNoCase(url, "ws://")) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    // The fragment goes first, so that a "/" or "?" inside it is not taken for the start of the
    // target.
    rest = rest.substr(0, rest.find('#'));

    const size_t authority_end = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, authority_end);
    result.target = authority_end == std::string::npos ? "/" : rest.substr(authority_end);
    if (result.target.front() == '?') {
        result.target = "/" + result.target;
    }

    std::string port;
    // The colons inside a bracketed IPv6 literal must not be read as the port separator:
    // "[::1]:8080" gives host "::1" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        result.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
            if (!isValidPort(port)) {
                return std::nullopt;
            }
        }
    } else {
        const size_t colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (!isValidPort(port)) {
                return std::nullopt;
            }
        }
    }
    if (result.host.empty()) {
        return std::nullopt;
    }
    result.port = port.empty() ? (result.secure ? "443" : "80") : port;
    // Keeps the brackets that host has lost.
    result.host_header = authority;
    return result;
}

std::string WebSocketUrl::encodeQueryValue(const std::string& value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace parlen::network
