#pragma once

// A child process for black-box tests: started with its own working directory and environment
// additions, standard output and error captured to files, stopped by signal, reaped with a deadline.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace parlen::test {

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::filesystem::path working_dir,
                 std::map<std::string, std::string> environment = {})
        : working_dir_(std::move(working_dir)) {
        std::filesystem::create_directories(working_dir_);
        stdout_path_ = working_dir_ / "stdout.txt";
        stderr_path_ = working_dir_ / "stderr.txt";
        // Output of an earlier child in the same directory must not be mistaken for this one's.
        std::filesystem::remove(stdout_path_);
        std::filesystem::remove(stderr_path_);
        // Everything the child needs is made here: between fork and exec the child may only make
        // async-signal-safe calls, since another thread of the test (a backend's, a reader's) may
        // have held the allocator's lock at the fork, and the child would wait for it for ever.
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (environment.count(text.substr(0, text.find('='))) == 0) {
                entries.push_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            entries.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) {
            if (out >= 0) ::close(out);
            if (err >= 0) ::close(err);
            throw std::runtime_error("cannot create the output files in " + working_dir_.string());
        }
        const char* directory = working_dir_.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(directory) != 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
                ::_exit(127);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }

    ~ChildProcess() {
        // A failed fork leaves pid_ at -1, which kill() would take as nearly every process. A
        // collected pid may already belong to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number) { ::kill(pid_, signal_number); }

    // The exit status, 128 + N when killed by signal N, or -1 when it is still running at the deadline.
    int wait(std::chrono::milliseconds timeout) {
        if (reaped_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    std::string out() const { return read(stdout_path_); }
    std::string err() const { return read(stderr_path_); }

private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path working_dir_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A fresh directory under the system's temporary directory, removed when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        // mkdtemp replaces the X's in place, so afterwards pattern is the directory's real path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory from " + pattern);
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not report a failed removal by throwing, which
        // would end the program from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace parlen::test
