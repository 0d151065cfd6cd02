/*
 * Starts a program with its input from /dev/null and, on request, its standard output on a pipe
 * that outputFd() hands to the caller. A positive pid_ marks a child not yet waited for: start()
 * refuses while it is set, and wait() clears it. The destructor ends the child before closing the
 * pipe.
 */
#include "sound/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace parlen::sim {

ChildProcess::~ChildProcess() {
    terminate();
    if (output_fd_ >= 0) {
        close(output_fd_);
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool capture_output) {
    if (argv.empty() || pid_ > 0) {
        return false;
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the started program; the copy made on its standard
    // output stays open.
    if (capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture_output) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    const int error = posix_spawnp(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output) {
        // While the parent held this write end, a reader would never see the end of the output.
        close(pipe_fds[1]);
    }
    if (error != 0) {
        pid_ = -1;
        if (capture_output) {
            close(pipe_fds[0]);
        }
        return false;
    }
    output_fd_ = capture_output ? pipe_fds[0] : -1;
    return true;
}

int ChildProcess::outputFd() const {
    return output_fd_;
}

int ChildProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    // A signal handler can interrupt the wait, which is then simply repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the id may be given to another process, so terminate() must not signal it
    // again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::terminate() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait();
    }
}

bool ChildProcess::running() const {
    return pid_ > 0;
}

bool runProgram(const std::vector<std::string>& argv) {
    ChildProcess child;
    return child.start(argv, false) && child.wait() == 0;
}

}  // namespace parlen::sim
