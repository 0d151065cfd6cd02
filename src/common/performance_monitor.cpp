/*
 * Collects named counters, gauges and latencies and, once started, logs them from a background
 * thread at a fixed interval along with CPU and memory use. Recording calls create their entry on
 * first use in one map under metrics_mutex_, and reports read it under the same lock. Running
 * timers wait in a map with its own lock until stopTimer turns them into a latency. Stopping
 * clears running_, wakes the thread and joins it.
 */
#include "common/performance_monitor.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#include "common/logger.h"

namespace parlen::common {

// Start values that the first latency replaces. The maximum starts from lowest(), the most
// negative double, because min() is a small positive number.
PerformanceMonitor::Metric::Metric()
    : min(std::numeric_limits<double>::max()), max(std::numeric_limits<double>::lowest()) {}

PerformanceMonitor::PerformanceMonitor() : last_cpu_time_(std::chrono::steady_clock::now()) {}

PerformanceMonitor::~PerformanceMonitor() {
    // A std::thread destroyed while still joinable ends the process, so the thread is joined here
    // if the owner has not stopped it.
    stop();
}

bool PerformanceMonitor::start(int interval_sec) {
    if (running_.load()) {
        return false;
    }
    // With an interval of 0 the deadline in reportLoop would never move ahead and the thread would
    // report without a pause.
    if (interval_sec < 1) {
        Logger::getInstance().warn("Performance monitor not started: the report interval must be at least 1 s, not " +
                                   std::to_string(interval_sec));
        return false;
    }
    report_interval_ = interval_sec;
    // Set before the thread is made, as is the interval: reportLoop reads both, and would return
    // at once if it found the flag still false.
    running_.store(true);
    report_thread_ = std::thread(&PerformanceMonitor::reportLoop, this);
    Logger::getInstance().info("Performance monitor started with " + std::to_string(interval_sec) + "s interval");
    return true;
}

void PerformanceMonitor::stop() {
    {
        // The flag changes under the mutex that the report thread holds while it tests it.
        // Otherwise the change and the notification could fall between its test and its sleep, and
        // the join would last until the next deadline. The exchange lets only one caller go on to
        // join.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        if (!running_.exchange(false)) {
            return;
        }
    }
    wake_.notify_all();
    // Joined with wake_mutex_ released, because the report thread must take it again to leave its
    // wait. A report already under way is finished first.
    if (report_thread_.joinable()) {
        report_thread_.join();
    }
    Logger::getInstance().info("Performance monitor stopped");
}

void PerformanceMonitor::incrementCounter(const std::string& name, int64_t delta) {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    // An unknown name gets a fresh entry. Counters and timers both use count, so a name should be
    // kept to one kind.
    Metric& metric = metrics_[name];
    metric.type = MetricType::COUNTER;
    metric.count += delta;
}

void PerformanceMonitor::setGauge(const std::string& name, double value) {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    Metric& metric = metrics_[name];
    metric.type = MetricType::GAUGE;
    metric.value = value;
}

void PerformanceMonitor::recordLatency(const std::string& name, double milliseconds) {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    Metric& metric = metrics_[name];
    metric.type = MetricType::TIMER;
    metric.count += 1;
    // The load and the store are two steps; metrics_mutex_ is what keeps a parallel sample from
    // being lost between them.
    metric.sum = metric.sum.load() + milliseconds;
    double seen = metric.min.load();
    while (milliseconds < seen && !metric.min.compare_exchange_weak(seen, milliseconds)) {
    }
    seen = metric.max.load();
    while (milliseconds > seen && !metric.max.compare_exchange_weak(seen, milliseconds)) {
    }
}

uint64_t PerformanceMonitor::startTimer(const std::string& name) {
    const uint64_t id = next_timer_id_++;
    std::lock_guard<std::mutex> lock(timers_mutex_);
    // The name is kept with the start time, so stopTimer needs only the id. The entry stays until
    // then.
    timers_[id] = TimerInfo{name, std::chrono::steady_clock::now()};
    return id;
}

void PerformanceMonitor::stopTimer(uint64_t id) {
    // Read before the lock is taken, so that waiting for it does not count as measured time.
    const auto now = std::chrono::steady_clock::now();
    TimerInfo info;
    {
        std::lock_guard<std::mutex> lock(timers_mutex_);
        auto found = timers_.find(id);
        // An unknown id, or one stopped before, records nothing.
        if (found == timers_.end()) {
            return;
        }
        // Copied out so that the latency is recorded after timers_mutex_ is released; the two
        // locks are never held together.
        info = found->second;
        timers_.erase(found);
    }
    // Measured in microseconds and then divided, to keep the fraction: 1234 µs is recorded as
    // 1.234 ms.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - info.start_time).count();
    recordLatency(info.name, static_cast<double>(micros) / 1000.0);
}

int64_t PerformanceMonitor::getCounter(const std::string& name) const {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    // Looked up with find, so asking for an unknown name does not create an entry that would show
    // up in reports.
    auto found = metrics_.find(name);
    return found == metrics_.end() ? 0 : found->second.count.load();
}

double PerformanceMonitor::getGauge(const std::string& name) const {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    auto found = metrics_.find(name);
    return found == metrics_.end() ? 0.0 : found->second.value.load();
}

double PerformanceMonitor::getAverageLatency(const std::string& name) const {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    auto found = metrics_.find(name);
    // Covers an unknown name and keeps the division from a zero count. Samples of 10 and 20 ms
    // give 30 / 2 = 15.
    if (found == metrics_.end() || found->second.count.load() <= 0) {
        return 0.0;
    }
    return found->second.sum.load() / static_cast<double>(found->second.count.load());
}

// Takes metrics_mutex_ itself, so a caller must not hold it.
std::string PerformanceMonitor::generateReport() const {
    std::ostringstream report;
    report << std::fixed << std::setprecision(2);
    report << "\n========== Performance Report ==========\n";
    {
        std::lock_guard<std::mutex> lock(metrics_mutex_);
        for (const auto& [name, metric] : metrics_) {
            switch (metric.type) {
                case MetricType::COUNTER:
                    report << "[COUNTER] " << name << ": " << metric.count.load() << "\n";
                    break;
                case MetricType::GAUGE:
                    report << "[GAUGE]   " << name << ": " << metric.value.load() << "\n";
                    break;
                case MetricType::TIMER: {
                    const int64_t count = metric.count.load();
                    if (count >= 1) {
                        report << "[TIMER]   " << name << ": "
                               << "avg=" << metric.sum.load() / static_cast<double>(count) << "ms, "
                               << "min=" << metric.min.load() << "ms, "
                               << "max=" << metric.max.load() << "ms, "
                               << "count=" << count << "\n";
                    }
                    break;
                }
            }
        }
    }
    report << "========================================\n";
    return report.str();
}

void PerformanceMonitor::reportLoop() {
    // Deadlines advance by whole intervals from the start, so reports keep their cadence while
    // stop() still ends the wait at once.
    auto next_report = std::chrono::steady_clock::now();
    while (running_.load()) {
        next_report += std::chrono::seconds(report_interval_);
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            // Returns at the deadline or once running_ is cleared; a wake-up without either goes
            // back to waiting.
            wake_.wait_until(lock, next_report, [this] { return !running_.load(); });
        }
        // Tells a stop from a deadline: stopping writes no last report.
        if (!running_.load()) {
            break;
        }
        // Comes first so that the report holds fresh system figures. This call and generateReport
        // each lock metrics_mutex_, so both must be done before the lock below is taken.
        updateSystemMetrics();
        Logger::getInstance().info(generateReport());
        // Held while the metrics are logged, so threads that record a value wait until the loop is
        // through.
        std::lock_guard<std::mutex> lock(metrics_mutex_);
        for (const auto& [name, metric] : metrics_) {
            switch (metric.type) {
                case MetricType::TIMER:
                    if (metric.count.load() > 0) {
                        Logger::getInstance().logMetric(
                            name + ".avg", metric.sum.load() / static_cast<double>(metric.count.load()), "ms");
                    }
                    break;
                case MetricType::COUNTER:
                    Logger::getInstance().logMetric(name, static_cast<double>(metric.count.load()), "");
                    break;
                case MetricType::GAUGE:
                    Logger::getInstance().logMetric(name, metric.value.load(), "");
                    break;
            }
        }
    }
}

void PerformanceMonitor::updateSystemMetrics() {
    setGauge("system.cpu_usage", getCpuUsage());
    setGauge("system.memory_usage", getMemoryUsage());
}

// Compares this sample with the one before. If total went from 1000 to 1200 and busy from 300 to
// 350, the usage is 100 * 50 / 200 = 25 %. The first call has nothing to compare with and gives 0.
double PerformanceMonitor::getCpuUsage() const {
    std::lock_guard<std::mutex> lock(cpu_mutex_);
    FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) {
        return 0.0;
    }
    unsigned long user = 0, nice = 0, system = 0, idle = 0;
    char line[512] = {0};
    // If the line cannot be read the figures stay 0; the usage is then 0 and the next call counts
    // as a first sample.
    if (std::fgets(line, sizeof(line), stat) != nullptr) {
        std::sscanf(line, "cpu %lu %lu %lu %lu", &user, &nice, &system, &idle);
    }
    std::fclose(stat);
    const uint64_t busy = static_cast<uint64_t>(user) + nice + system;
    const uint64_t total = busy + idle;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_cpu_time_).count();

    double usage = 0.0;
    // The counts are unsigned, so a total or busy figure that went back would wrap to a huge
    // difference; a total that stood still would divide by zero.
    if (last_cpu_total_ != 0 && elapsed_ms > 0 && total > last_cpu_total_ && busy >= last_cpu_busy_) {
        // Share of all CPU time between the two samples that was spent busy.
        usage = 100.0 * static_cast<double>(busy - last_cpu_busy_) / static_cast<double>(total - last_cpu_total_);
    }
    // Stored even when no usage could be worked out, so that the next call measures from here.
    last_cpu_total_ = total;
    last_cpu_busy_ = busy;
    last_cpu_time_ = now;
    return usage;
}

double PerformanceMonitor::getMemoryUsage() const {
    return static_cast<double>(residentMemoryBytes()) / (1024.0 * 1024.0);
}

uint64_t PerformanceMonitor::residentMemoryBytes() {
    std::ifstream status("/proc/self/status");
    if (!status.is_open()) {
        return 0;
    }
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the figure in kB: "VmRSS: 20480 kB" returns 20971520 bytes, which
        // getMemoryUsage turns into 20. Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) {
            unsigned long kilobytes = 0;
            std::sscanf(line.c_str(), "VmRSS: %lu kB", &kilobytes);
            return static_cast<uint64_t>(kilobytes) * 1024;
        }
    }
    return 0;
}

// User and kernel time of all the process's threads together, so it can grow faster than the wall
// clock. 2 s and 500000 µs count as 2.5.
double PerformanceMonitor::processCpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0.0;
    }
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace parlen::common
