/*
 * Keeps named metrics in memory and prints them as Prometheus text. The three lookup methods all
 * end in seriesOf, which finds or creates the family and the series in it under the registry's
 * mutex and hands back a reference. From then on a caller updates its metric through that
 * reference without the mutex. The render walks the same lists under the mutex, so it holds off
 * lookups but not updates.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace parlen::common {

namespace {

// Prometheus' float notation: shortest round-trip form, and its words for the special values.
std::string numberText(double value) {
    // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
    // the result's error code is not looked at. 0.25 becomes "0.25" and 5.0 becomes "5".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// In help texts a backslash and a line feed are escaped; in label values the double quote too.
std::string escaped(const std::string& text, bool quote) {
    // One pass over the input, so a backslash added here is not escaped a second time.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the braces after a metric's name, with the extra pair last: the label room="a" with the
// extra le="0.5" gives {room="a",le="0.5"}. With neither labels nor an extra name the result is
// empty, not "{}".
std::string labelText(const MetricsRegistry::Labels& labels, const std::string& extra_name = {},
                      const std::string& extra_value = {}) {
    if (labels.empty() && extra_name.empty()) {
        return {};
    }
    std::string out = "{";
    bool first = true;
    auto add = [&](const std::string& name, const std::string& value) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += name + "=\"" + escaped(value, true) + '"';
    };
    for (const auto& [name, value] : labels) {
        add(name, value);
    }
    if (!extra_name.empty()) {
        add(extra_name, extra_value);
    }
    return out + "}";
}

}  // namespace

void MetricCounter::add(double amount) {
    // Written as a negation so that NaN is turned away with zero and negative amounts; once added,
    // a NaN would stay in the total for good.
    if (!(amount > 0.0)) {
        return;
    }
    double current = value_.load(std::memory_order_relaxed);
    // A failed exchange loads the present value into current, so the next try adds to what another
    // thread has just written and neither amount is lost.
    while (!value_.compare_exchange_weak(current, current + amount, std::memory_order_relaxed)) {
    }
}

void MetricCounter::raiseTo(double total) {
    double current = value_.load(std::memory_order_relaxed);
    // The comparison is repeated after each failed exchange: if another thread has stored 15
    // meanwhile, a total of 12 ends the loop and leaves 15. A NaN total never compares greater and
    // is ignored.
    while (total > current && !value_.compare_exchange_weak(current, total, std::memory_order_relaxed)) {
    }
}

// The array is sized from the member, since the parameter has been moved from by then; this relies
// on upper_bounds_ being declared before buckets_. The counts start at zero because make_unique
// value-initialises the array.
MetricHistogram::MetricHistogram(std::vector<double> upper_bounds)
    : upper_bounds_(std::move(upper_bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(upper_bounds_.size() + 1)) {
    // The binary search in observe works only on ascending bounds.
    if (!std::is_sorted(upper_bounds_.begin(), upper_bounds_.end())) {
        throw std::logic_error("histogram bounds must ascend");
    }
}

void MetricHistogram::observe(double value) {
    // Finds the first bound not below the value, so a bound belongs to its own bucket, as
    // Prometheus' "le" demands. With bounds 1 and 5, a value of 1 goes to index 0, 3 to index 1,
    // and 9 to index 2, the slot past the last bound.
    const auto bucket = std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), value) - upper_bounds_.begin();
    buckets_[static_cast<size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    double sum = sum_.load(std::memory_order_relaxed);
    while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
    }
    count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> MetricHistogram::cumulativeCounts() const {
    std::vector<uint64_t> counts(upper_bounds_.size() + 1);
    uint64_t running = 0;
    // Turns the separate counts into running totals: buckets holding 2, 3 and 1 give 2, 5 and 6.
    for (size_t i = 0; i < counts.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        counts[i] = running;
    }
    return counts;
}

MetricCounter& MetricsRegistry::counter(const std::string& name, const std::string& help, const Labels& labels) {
    // Counters and gauges pass empty bounds, which then match their family's empty bounds on every
    // later call.
    return *seriesOf(name, help, Type::COUNTER, labels, {}).counter;
}

MetricGauge& MetricsRegistry::gauge(const std::string& name, const std::string& help, const Labels& labels) {
    return *seriesOf(name, help, Type::GAUGE, labels, {}).gauge;
}

MetricHistogram& MetricsRegistry::histogram(const std::string& name, const std::string& help,
                                            const std::vector<double>& upper_bounds, const Labels& labels) {
    // The histogram pointer is set here, because seriesOf throws when the family has another type.
    return *seriesOf(name, help, Type::HISTOGRAM, labels, upper_bounds).histogram;
}

// Families and series are held through unique_ptr, so growing either vector moves only pointers
// and references handed out earlier stay good. Both searches are linear, so a caller on a busy
// path does better to keep the reference than to ask again.
MetricsRegistry::Series& MetricsRegistry::seriesOf(const std::string& name, const std::string& help, Type type,
                                                   const Labels& labels, const std::vector<double>& upper_bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto family = std::find_if(families_.begin(), families_.end(), [&](const auto& f) { return f->name == name; });
    if (family == families_.end()) {
        families_.push_back(std::make_unique<Family>(Family{name, help, type, upper_bounds, {}}));
        family = families_.end() - 1;
    } else if ((*family)->type != type || (*family)->upper_bounds != upper_bounds) {
        throw std::logic_error("metric " + name + " asked for as another type or with other buckets");
    }
    auto& series = (*family)->series;
    // Labels are compared as an ordered list: the same pairs in another order make a second
    // series.
    const auto found = std::find_if(series.begin(), series.end(), [&](const auto& s) { return s->labels == labels; });
    if (found != series.end()) {
        return **found;
    }
    auto created = std::make_unique<Series>();
    created->labels = labels;
    // Only the pointer that fits the type is filled; render picks the pointer by the family's type
    // and follows it unchecked.
    switch (type) {
        case Type::COUNTER:
            created->counter = std::make_unique<MetricCounter>();
            break;
        case Type::GAUGE:
            created->gauge = std::make_unique<MetricGauge>();
            break;
        case Type::HISTOGRAM:
            created->histogram = std::make_unique<MetricHistogram>(upper_bounds);
            break;
    }
    series.push_back(std::move(created));
    return *series.back();
}

std::string MetricsRegistry::render() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& family : families_) {
        // Indexed by the value of Type, so the order here must follow the enum's.
        static const char* const TYPE_NAMES[] = {"counter", "gauge", "histogram"};
        out += "# HELP " + family->name + ' ' + escaped(family->help, false) + '\n';
        out += "# TYPE " + family->name + ' ' + TYPE_NAMES[static_cast<int>(family->type)] + '\n';
        for (const auto& series : family->series) {
            switch (family->type) {
                case Type::COUNTER:
                    out += family->name + labelText(series->labels) + ' ' + numberText(series->counter->value()) + '\n';
                    break;
                case Type::GAUGE:
                    out += family->name + labelText(series->labels) + ' ' + numberText(series->gauge->value()) + '\n';
                    break;
                case Type::HISTOGRAM: {
                    const MetricHistogram& histogram = *series->histogram;
                    // Read once each; the count line is the +Inf bucket's, so the two always agree.
                    const std::vector<uint64_t> counts = histogram.cumulativeCounts();
                    const double sum = histogram.sum();
                    for (size_t i = 0; i < counts.size(); ++i) {
                        // There is one more count than there are bounds; the index past the last
                        // bound is the +Inf bucket.
                        const std::string bound =
                            i < histogram.upperBounds().size() ? numberText(histogram.upperBounds()[i]) : "+Inf";
                        out += family->name + "_bucket" + labelText(series->labels, "le", bound) + ' ' +
                               std::to_string(counts[i]) + '\n';
                    }
                    out += family->name + "_sum" + labelText(series->labels) + ' ' + numberText(sum) + '\n';
                    out += family->name + "_count" + labelText(series->labels) + ' ' + std::to_string(counts.back()) +
                           '\n';
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace parlen::common
