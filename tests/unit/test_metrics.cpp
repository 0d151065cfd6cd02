// The metrics registry in Prometheus' text format, checked by an outside parser, and the writer of
// the metrics file: atomic replacement, failure and recovery, removal on stop.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "service/fleet_metrics.h"
#include "service/metrics_writer.h"
#include "support/metrics_file.h"
#include "support/process.h"
#include "support/wait.h"

namespace parlen::test {
namespace {

using namespace std::chrono_literals;
using common::MetricsRegistry;

// Runs the whole chain a scrape depends on: counters and histograms are set, the registry is
// rendered to text, and that text must pass the outside parser before single samples are looked up
// in it.
TEST(MetricsRegistry, TheServicesMetricsPassTheStrictCheckWithAwkwardLabelValues) {
    TempDir dir("parlen_metrics");
    // A build from a tree whose describe text holds a quote, a backslash and a line feed.
    const auto metrics = service::FleetMetrics::standalone("1.0.0", "ab\"c\\d\ne");
    metrics->wakeupsFrom(common::DialogState::PLAYING_TTS).add();
    metrics->answers(service::AnswerEnd::LINK_LOST).add(2);
    metrics->wakeup_to_uplink.observe(0.012);
    metrics->final_asr_to_answer_audio.observe(42.0);  // beyond the last bound: only in +Inf
    metrics->process_cpu_seconds.raiseTo(1.25);
    const std::string text = metrics->registry.render();
    const auto file = dir.path() / "parlen.prom";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(file) << text;
    EXPECT_EQ(metricsFileProblems(file), "") << text;

    // The raw string spells the label as it must stand in the file: the quote and the backslash
    // each gain a backslash, and the line feed becomes a backslash and an n, so the sample stays
    // on one line.
    EXPECT_EQ(sampleValue(text, R"(parlen_build_info{version="1.0.0",commit="ab\"c\\d\ne"})"), 1.0);
    EXPECT_EQ(sampleValue(text, R"(parlen_wakeups_total{from_state="PLAYING_TTS"})"), 1.0);
    EXPECT_EQ(sampleValue(text, R"(parlen_wakeups_total{from_state="IDLE"})"), 0.0) << "present before any wake-up";
    EXPECT_EQ(sampleValue(text, R"(parlen_answers_total{end="link_lost"})"), 2.0);
    // Each state has a sample of its own, 1 for the current one and 0 for the others. Counting a
    // wake-up from PLAYING_TTS above did not move this gauge.
    EXPECT_EQ(sampleValue(text, R"(parlen_dialog_state{state="IDLE"})"), 1.0);
    EXPECT_EQ(sampleValue(text, R"(parlen_dialog_state{state="LISTENING"})"), 0.0);
    // The 42 s observation lies above the bound of 10, so this bucket stays at 0 while +Inf counts
    // it.
    EXPECT_EQ(sampleValue(text, R"(parlen_final_asr_to_answer_audio_seconds_bucket{le="10"})"), 0.0);
    EXPECT_EQ(sampleValue(text, R"(parlen_final_asr_to_answer_audio_seconds_bucket{le="+Inf"})"), 1.0);
    EXPECT_EQ(sampleValue(text, "parlen_process_cpu_seconds_total"), 1.25);
    // Only the presence of the two device gauges is required here; their values are left open.
    EXPECT_TRUE(sampleValue(text, "parlen_speaker_up").has_value());
    EXPECT_TRUE(sampleValue(text, "parlen_microphone_up").has_value());
}

// Guards the checker itself: the other tests take an empty problem list as success, which means
// something only if broken texts yield a non-empty one.
TEST(MetricsRegistry, TheCheckRefusesWhatPrometheusWouldMisread) {
    TempDir dir("parlen_metrics");
    const auto file = dir.path() / "bad.prom";
    const std::vector<std::string> bad = {
        "# HELP parlen_x_total x\n# TYPE parlen_x_total counter\nparlen_x_total 1",      // no final line feed
        "# HELP parlen_x x\n# TYPE parlen_x counter\nparlen_x 1\n",                       // counter without _total
        "# HELP parlen_h_seconds h\n# TYPE parlen_h_seconds histogram\n"
        "parlen_h_seconds_bucket{le=\"1\"} 2\nparlen_h_seconds_bucket{le=\"+Inf\"} 1\n"
        "parlen_h_seconds_sum 1\nparlen_h_seconds_count 1\n",                              // not cumulative
        "# HELP parlen_g g\n# TYPE parlen_g gauge\nparlen_other 1\n",                     // sample outside its family
    };
    for (const auto& text : bad) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_NE(metricsFileProblems(file), "") << text;
    }
}

TEST(MetricsRegistry, ABucketHoldsItsUpperBoundAndTheCountIsTheInfBucket) {
    MetricsRegistry registry;
    // Two bounds are given but three counts come back: the histogram adds the +Inf bucket itself.
    auto& histogram = registry.histogram("parlen_t_seconds", "t", {0.1, 1});
    struct Case {
        double value;
        std::vector<uint64_t> cumulative_after;  // 0.1, 1, +Inf
    };
    const std::vector<Case> cases = {
        {0.1, {1, 1, 1}}, {0.100001, {1, 2, 2}}, {1.0, {1, 3, 3}}, {7.0, {1, 3, 4}}, {0.0, {2, 4, 5}},
    };
    for (const auto& c : cases) {
        histogram.observe(c.value);
        EXPECT_EQ(histogram.cumulativeCounts(), c.cumulative_after) << c.value;
    }
    EXPECT_EQ(histogram.count(), 5u);
    EXPECT_DOUBLE_EQ(histogram.sum(), 0.1 + 0.100001 + 1.0 + 7.0);
    // A name stays bound to its first kind and bounds: asking for it as a counter, or as a
    // histogram with other bounds, throws.
    EXPECT_THROW(registry.counter("parlen_t_seconds", "t"), std::logic_error);
    EXPECT_THROW(registry.histogram("parlen_t_seconds", "t", {0.5}), std::logic_error);
}

// raiseTo acts as a maximum and a negative add is ignored, so the value stays at 5 through both
// attempts to lower it; add without an argument then makes it 6.
TEST(MetricsRegistry, CountersOnlyGrow) {
    MetricsRegistry registry;
    auto& counter = registry.counter("parlen_c_total", "c");
    counter.raiseTo(5);
    counter.raiseTo(3);  // a module's tally that started over
    counter.add(-2);
    EXPECT_EQ(counter.value(), 5.0);
    counter.add();
    EXPECT_EQ(counter.value(), 6.0);
}

// Observations from several threads while files are written: every write passes the check, no
// counter goes back between two writes, and in the end nothing was lost.
TEST(MetricsWriter, WritesWhileThreadsCountAndNoCounterGoesBack) {
    TempDir dir("parlen_metrics");
    const auto metrics = service::FleetMetrics::standalone("1.0.0", "test");
    const auto file = dir.path() / "parlen.prom";
    // The writer is never started in this test, so each file comes from an explicit writeNow.
    service::MetricsWriter writer(metrics->registry, file, 1h);
    constexpr int THREADS = 4;
    constexpr int EACH = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            // Holds the threads until all have been created, so that their counting overlaps with
            // each other and with the writes below.
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < EACH; ++i) {
                metrics->stops.add();
                metrics->answer_audio_to_speaking.observe(0.001 * (i % 50));
            }
        });
    }
    go = true;
    const auto earlier = dir.path() / "earlier.prom";
    // The first write has to come before the loop, which begins by copying the file.
    ASSERT_TRUE(writer.writeNow());
    for (int round = 0; round < 3; ++round) {
        // Keeps the previous write so the check can compare counters across the two files. From
        // the second round on the copy already exists, hence the overwrite option.
        std::filesystem::copy_file(file, earlier, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(writer.writeNow());
        EXPECT_EQ(metricsFileProblems(file, earlier), "");
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Written after the joins, so this file must hold every observation: 4 threads times 20000 is
    // 80000, which a double holds exactly.
    ASSERT_TRUE(writer.writeNow());
    const std::string text = readText(file);
    EXPECT_EQ(sampleValue(text, "parlen_stops_total"), double{THREADS * EACH});
    EXPECT_EQ(sampleValue(text, "parlen_answer_audio_to_speaking_seconds_count"), double{THREADS * EACH});
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

// Takes the writer through its life: attempts that fail because the directory is missing, recovery
// by the running writer without further writeNow calls, and removal of the file on stop.
TEST(MetricsWriter, AFailedWriteIsTriedAgainAndStopRemovesTheFile) {
    TempDir dir("parlen_metrics");
    const auto metrics = service::FleetMetrics::standalone();
    const auto directory = dir.path() / "node-exporter";  // not there yet
    const auto file = directory / "parlen.prom";
    int collected = 0;
    service::MetricsWriter writer(metrics->registry, file, 20ms, [&] { ++collected; });
    EXPECT_FALSE(writer.writeNow());
    EXPECT_FALSE(writer.writeNow());
    // Failed attempts count too. The plain int can be read here because the writer has not been
    // started and both calls ran on this thread.
    EXPECT_EQ(collected, 2) << "collected before every attempt";

    // With this mask a newly created file would lose all access for others, so the permission
    // check below passes only if the writer grants read access itself.
    const mode_t umask_before = ::umask(0077);  // as the service's unit sets it
    writer.start();
    std::filesystem::create_directory(directory);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }, 20s)) << "not retried at the interval";
    ::umask(umask_before);
    // The file is checked as soon as its name exists, so it must already be complete when it
    // appears there.
    EXPECT_EQ(metricsFileProblems(file), "");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read) << "node_exporter runs as another user";
    writer.stop();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    // A second stop, with the file already gone, must simply return.
    writer.stop();
}

}  // namespace
}  // namespace parlen::test
