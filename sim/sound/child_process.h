#pragma once

// A program run as a child process, for driving the virtual sound card's command-line tools
// (paplay, parec, espeak-ng, sox, lame) from tests and benchmarks.

#include <string>
#include <sys/types.h>
#include <vector>

namespace parlen::sim {

class ChildProcess {
public:
    ChildProcess() = default;
    // Terminates and reaps a child that still runs.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0], looked up in PATH, with standard input from /dev/null. With
    // `capture_output` its standard output goes into a pipe read through outputFd(); otherwise it
    // is inherited. False when the program cannot be started.
    bool start(const std::vector<std::string>& argv, bool capture_output);

    // Read end of the output pipe, -1 without one. Stays open until the object is destroyed.
    int outputFd() const;

    // Waits for the child to end; its exit status, or -1 when it did not start or was killed.
    int wait();

    // Sends SIGTERM and reaps the child.
    void terminate();

    bool running() const;

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
};

// Runs a program to its end; true when it exited with status 0.
bool runProgram(const std::vector<std::string>& argv);

}  // namespace parlen::sim
