#pragma once

// A small registry of metrics for Prometheus' text exposition format: counters, gauges and
// histograms with fixed buckets, each in a family of one name and help text, told apart by label
// values fixed when the metric is created.
//
// Threads: creating a metric takes the registry's lock; counting, setting and observing on a
// metric are lock-free atomics, for any thread (the dialog's executor among them). render() takes
// the lock and reads the atomics: a histogram's buckets, sum and count are each read once, so a
// render racing an observation may count it in one and not yet in another, never lose it.
// Lifetime: a metric's reference stays valid as long as the registry.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace parlen::common {

// Only grows; a process that starts again starts from zero, as Prometheus expects. Whole counts
// stay exact up to 2^53.
class MetricCounter {
public:
    void add(double amount = 1.0);
    // For a total kept elsewhere (a module's own tally, the kernel's CPU time): the counter takes
    // it when it is larger, so it never goes back.
    void raiseTo(double total);
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

class MetricGauge {
public:
    void set(double value) { value_.store(value, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0.0};
};

class MetricHistogram {
public:
    // upper_bounds: the buckets' upper bounds, ascending; "+Inf" is added by the format.
    explicit MetricHistogram(std::vector<double> upper_bounds);
    void observe(double value);
    const std::vector<double>& upperBounds() const { return upper_bounds_; }
    // Cumulative counts, one per bound and the last for +Inf.
    std::vector<uint64_t> cumulativeCounts() const;
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    const std::vector<double> upper_bounds_;
    // Not cumulative: one per bound and one for above the last.
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
    std::atomic<uint64_t> count_{0};
    std::atomic<double> sum_{0.0};
};

class MetricsRegistry {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // The metric of that name and labels, created the first time (the family with it, whose help
    // is the first one given). Asking for a name already used by another type, or a histogram with
    // other buckets than its family's, throws std::logic_error: a programming fault.
    MetricCounter& counter(const std::string& name, const std::string& help, const Labels& labels = {});
    MetricGauge& gauge(const std::string& name, const std::string& help, const Labels& labels = {});
    MetricHistogram& histogram(const std::string& name, const std::string& help, const std::vector<double>& upper_bounds,
                               const Labels& labels = {});

    // Every family in the order created, every metric in it in the order created.
    std::string render() const;

private:
    enum class Type { COUNTER, GAUGE, HISTOGRAM };
    struct Series {
        Labels labels;
        std::unique_ptr<MetricCounter> counter;
        std::unique_ptr<MetricGauge> gauge;
        std::unique_ptr<MetricHistogram> histogram;
    };
    struct Family {
        std::string name;
        std::string help;
        Type type;
        std::vector<double> upper_bounds;
        std::vector<std::unique_ptr<Series>> series;
    };

    Series& seriesOf(const std::string& name, const std::string& help, Type type, const Labels& labels,
                     const std::vector<double>& upper_bounds);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Family>> families_;
};

}  // namespace parlen::common
