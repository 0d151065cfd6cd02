/*
 * Writes lines to a file descriptor opened for appending; without a usable descriptor every append
 * does nothing, so callers need not check whether journalling is on.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Varco::Nimbrel {

Journal::Journal(const std::string& path) {
    if (path.empty()) {
        return;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        std::cerr << "[Nimbrel sim] Cannot open journal " << path << ": " << std::strerror(errno) << std::endl;
    }
}

Journal::~Journal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Journal::append(const std::string& line) {
    if (fd_ < 0) {
        return;
    }
    // The newline joins the record before writing, so that line and terminator go out in the same
    // write call.
    const std::string record = line + "\n";
    const char* data = record.data();
    size_t left = record.size();
    // write may accept fewer bytes than asked; the rest is sent in further rounds.
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::cerr << "[Nimbrel sim] Journal write failed: " << std::strerror(errno) << std::endl;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace Varco::Nimbrel
