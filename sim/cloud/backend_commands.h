#pragma once

// The one-line commands of the parlen-cloud program (see README.md), so that a person or a
// script can drive the backend from standard input. Used from one thread.

#include <ostream>
#include <string>

#include "mp3_chunker.h"

namespace parlen::sim {

class CloudBackend;

class BackendCommands {
public:
    // audio_dir: where relative answer paths are looked up when they are not found as given.
    BackendCommands(CloudBackend& backend, std::ostream& out, std::string audio_dir);

    // Carries out one command line; false once the line was "quit".
    bool run(const std::string& line);
    static std::string help();

private:
    void send(const std::string& text);
    std::string answerPath(const std::string& name) const;

    CloudBackend& backend_;
    std::ostream& out_;
    const std::string audio_dir_;
    std::string session_id_;  // set by "session", put on the messages that carry one
    Mp3Chunking chunking_;    // set by "chunking", how "answer" cuts the MP3
};

}  // namespace parlen::sim
