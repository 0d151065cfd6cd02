#pragma once

// Named counters, gauges and latency timers, and a report thread that samples the process's CPU
// and memory figures and writes a report plus one metric line per metric to the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace parlen::common {

enum class MetricType : int32_t {
    COUNTER = 0,
    GAUGE = 1,
    TIMER = 3,
};

class PerformanceMonitor {
public:
    struct Metric {
        MetricType type = MetricType::COUNTER;
        std::atomic<int64_t> count{0};
        std::atomic<double> sum{0.0};
        std::atomic<double> value{0.0};
        std::atomic<double> min;
        std::atomic<double> max;
        Metric();
    };

    struct TimerInfo {
        std::string name;
        std::chrono::steady_clock::time_point start_time;
    };

    PerformanceMonitor();
    ~PerformanceMonitor();

    // Starts the report thread; false when it already runs or the interval is below 1 s (which
    // would report without pause), with a warning in the log for the latter.
    bool start(int interval_sec);
    // Ends the report thread at once, also in the middle of its wait.
    void stop();

    void incrementCounter(const std::string& name, int64_t delta = 1);
    void setGauge(const std::string& name, double value);
    void recordLatency(const std::string& name, double milliseconds);
    uint64_t startTimer(const std::string& name);
    void stopTimer(uint64_t id);

    int64_t getCounter(const std::string& name) const;
    double getGauge(const std::string& name) const;
    double getAverageLatency(const std::string& name) const;
    std::string generateReport() const;

    // The process's figures as the reports measure them, for other readers (the fleet metrics):
    // resident memory (VmRSS) in bytes, 0 when unknown; user and system CPU time in seconds.
    static uint64_t residentMemoryBytes();
    static double processCpuSeconds();

private:
    friend class PerformanceMonitorTestAccess;

    void reportLoop();
    void updateSystemMetrics();
    double getCpuUsage() const;
    double getMemoryUsage() const;

    mutable std::mutex metrics_mutex_;
    std::map<std::string, Metric> metrics_;
    mutable std::mutex timers_mutex_;
    std::map<uint64_t, TimerInfo> timers_;
    std::atomic<uint64_t> next_timer_id_{0};
    std::atomic<bool> running_{false};
    std::thread report_thread_;
    int report_interval_ = 60;

    std::mutex wake_mutex_;
    std::condition_variable wake_;

    mutable std::mutex cpu_mutex_;
    mutable std::chrono::steady_clock::time_point last_cpu_time_;
    mutable uint64_t last_cpu_total_ = 0;
    mutable uint64_t last_cpu_busy_ = 0;
};

}  // namespace parlen::common
