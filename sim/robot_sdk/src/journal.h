#pragma once

// Append-only file of JSON lines, one per simulated SDK call. Not synchronised: the owner
// serialises appends. Each line goes out in one write on a file opened for appending, so several
// SDK objects may share one journal file.

#include <string>

namespace Varco::Nimbrel {

class Journal {
public:
    // An empty path disables the journal; a path that cannot be opened is reported on standard
    // error once and disables it too.
    explicit Journal(const std::string& path);
    ~Journal();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // line must not contain a newline; one is added.
    void append(const std::string& line);

private:
    int fd_ = -1;
};

}  // namespace Varco::Nimbrel
