/*
 * Each pass collects outside figures, renders the registry to a temporary file and renames that
 * over the target. The thread in run() repeats passes until stop() sets the flag and wakes it, and
 * a caller may also make one through writeNow(). write_mutex_ keeps passes apart, while mutex_
 * guards only the stop flag. Failures travel as error texts, and failing_ turns them into one log
 * line per change.
 */
#include "service/metrics_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/logger.h"

namespace parlen::service {

namespace {

// Writes all of text to a new file at path; an error text on failure, empty on success.
std::string writeFile(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::string("cannot create ") + path.string() + ": " + std::strerror(errno);
    }
    // Readable by node_exporter's user whatever the service's umask (its unit sets 0077).
    if (::fchmod(fd, 0644) != 0) {
        // Copied before close, which may itself change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return "cannot make " + path.string() + " readable: " + why;
    }
    size_t written = 0;
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at
    // offset 4096 with 5904 left. Empty text skips the loop.
    while (written < text.size()) {
        const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return "cannot write " + path.string() + ": " + why;
        }
        written += static_cast<size_t>(result);
    }
    // close can report a write error that the earlier calls did not, so its failure also keeps the
    // file from being renamed into place.
    if (::close(fd) != 0) {
        return "cannot write " + path.string() + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

MetricsWriter::MetricsWriter(const common::MetricsRegistry& registry, std::filesystem::path path,
                             std::chrono::milliseconds interval, Collect collect)
    : registry_(registry), path_(std::move(path)), interval_(interval), collect_(std::move(collect)) {}

MetricsWriter::~MetricsWriter() {
    stop();
}

void MetricsWriter::start() {
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void MetricsWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Removed only after the join, or a pass still in progress could put the file back. The
    // error_code form does not throw when removal fails, which matters because the destructor
    // comes through here.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void MetricsWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Released during the write, so stop() can set the flag without waiting for the disk. A
        // stop that comes meanwhile is not lost: the wait below tests stopping_ before it sleeps.
        lock.unlock();
        writeNow();
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}

bool MetricsWriter::writeNow() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (collect_) {
        collect_();
    }
    std::filesystem::path temporary = path_;
    temporary += ".tmp";
    std::string error = writeFile(temporary, registry_.render());
    if (error.empty() && std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = "cannot rename " + temporary.string() + " to " + path_.string() + ": " + std::strerror(errno);
    }
    if (!error.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (!failing_) {
            common::Logger::getInstance().error("[Metrics] " + error + "; trying again at every interval");
        }
        failing_ = true;
        return false;
    }
    if (failing_) {
        common::Logger::getInstance().info("[Metrics] The metrics file " + path_.string() + " is written again");
    }
    failing_ = false;
    return true;
}

}  // namespace parlen::service
