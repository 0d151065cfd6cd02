#pragma once

// How a log line quotes outside input (the backend's texts, types, control values and session
// ids; the board's messages): never whole. A peer can send megabytes in one message; written
// whole, a few of them would rotate the whole log history away and lift the memory of the process
// by their size. Header-only: the board link library uses it too.

#include <cstddef>
#include <string>
#include <string_view>

namespace parlen::common {

inline constexpr std::size_t kLogExcerptBytes = 200;

// The text when it holds at most `limit` bytes; otherwise its first `limit` bytes (fewer, so as not
// to split a UTF-8 character) followed by "… (N bytes)", N its full size.
inline std::string excerpt(std::string_view text, std::size_t limit = kLogExcerptBytes) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t cut = limit;
    // Back over continuation bytes (10xxxxxx) to the start of the character that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    std::string shown(text.substr(0, cut));
    shown += "… (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

}  // namespace parlen::common
