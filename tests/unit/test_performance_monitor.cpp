#include "common/performance_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parlen::common;
using namespace std::chrono_literals;

namespace parlen::common {
class PerformanceMonitorTestAccess {
public:
    static void updateSystemMetrics(PerformanceMonitor& monitor) { monitor.updateSystemMetrics(); }
};
}  // namespace parlen::common

TEST(PerformanceMonitor, ReportFormatsEachMetricType) {
    PerformanceMonitor monitor;
    monitor.incrementCounter("requests", 3);
    monitor.incrementCounter("requests", 2);
    monitor.setGauge("queue", 7.126);
    monitor.recordLatency("decode", 1.5);
    monitor.recordLatency("decode", 2.5);
    monitor.recordLatency("never", 0.0);
    monitor.incrementCounter("never", 1);  // now a counter: no latency average any more
    monitor.incrementCounter("shared", 4);
    monitor.setGauge("shared", 1.0);

    EXPECT_EQ(monitor.getCounter("requests"), 5);
    EXPECT_DOUBLE_EQ(monitor.getAverageLatency("decode"), 2.0);
    EXPECT_DOUBLE_EQ(monitor.getAverageLatency("absent"), 0.0);
    EXPECT_DOUBLE_EQ(monitor.getGauge("absent"), 0.0);

    const std::string report = monitor.generateReport();
    EXPECT_EQ(report.rfind("\n========== Performance Report ==========\n", 0), 0u) << report;
    EXPECT_NE(report.find("[COUNTER] requests: 5\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[GAUGE]   queue: 7.13\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[TIMER]   decode: avg=2.00ms, min=1.50ms, max=2.50ms, count=2\n"), std::string::npos);
    EXPECT_NE(report.find("[GAUGE]   shared: 1.00\n"), std::string::npos);
    EXPECT_NE(report.find("========================================\n"), std::string::npos);
}

TEST(PerformanceMonitor, TimerKeepsMicrosecondResolution) {
    PerformanceMonitor monitor;
    const auto id = monitor.startTimer("sleep");
    std::this_thread::sleep_for(1500us);
    monitor.stopTimer(id);
    monitor.stopTimer(id);  // already stopped: ignored
    monitor.stopTimer(12345);
    const double ms = monitor.getAverageLatency("sleep");
    EXPECT_GE(ms, 1.5);
    // Whole milliseconds would give exactly 1 or 2 (or more); a fraction shows the microseconds survived.
    EXPECT_NE(ms, static_cast<double>(static_cast<int64_t>(ms)));
}

TEST(PerformanceMonitor, FirstCpuSampleIsZeroAndMemoryIsReported) {
    PerformanceMonitor monitor;
    PerformanceMonitorTestAccess::updateSystemMetrics(monitor);
    EXPECT_NE(monitor.generateReport().find("[GAUGE]   system.cpu_usage: 0.00\n"), std::string::npos);
    EXPECT_GT(monitor.getGauge("system.memory_usage"), 0.0);
    std::this_thread::sleep_for(20ms);
    PerformanceMonitorTestAccess::updateSystemMetrics(monitor);
    EXPECT_GE(monitor.getGauge("system.cpu_usage"), 0.0);
    EXPECT_LE(monitor.getGauge("system.cpu_usage"), 100.0);
}

TEST(PerformanceMonitor, StopEndsTheReportWaitAtOnce) {
    PerformanceMonitor monitor;
    monitor.stop();  // never started: nothing to do
    // An interval below a second would report without pause: refused, nothing runs.
    EXPECT_FALSE(monitor.start(0));
    EXPECT_FALSE(monitor.start(-5));
    EXPECT_TRUE(monitor.start(60));
    EXPECT_FALSE(monitor.start(1));  // already running: the interval stays
    const auto begin = std::chrono::steady_clock::now();
    monitor.stop();
    // Waiting out the 60 s interval would be the fault; anything near a second is fine on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    monitor.stop();
}
