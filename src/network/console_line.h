#pragma once

// Console lines of the cloud link. Each line goes out in one piece, so that lines printed at the
// same time by the caller's, the network, the heartbeat and the reconnection threads never mix.

#include <iostream>
#include <string>

namespace parlen::network {

inline void printLine(const std::string& text) {
    std::cout << (text + "\n") << std::flush;
}

inline void printErrorLine(const std::string& text) {
    std::cerr << (text + "\n") << std::flush;
}

}  // namespace parlen::network
