#pragma once

// Writes the metrics registry in Prometheus' text format to one file at a fixed interval, for
// node_exporter's textfile collector: rendered into a temporary file beside it (the name with
// ".tmp" added, which the collector's "*.prom" pattern does not match) and renamed over it, so a
// reader sees the old file or the new one, never a part. A write that fails is logged once, then
// tried again at every interval; its return to success is logged once too.
//
// Thread: one of its own, owned by this object, which renders and writes; the dialog's executor
// only counts into the registry and never waits for the file. start and stop from the owner's
// thread. On stop the file is removed, so that a stopped service is absent from the fleet's view
// rather than frozen at its last figures (a crashed one leaves the file; its age shows it).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/metrics.h"

namespace parlen::service {

class MetricsWriter {
public:
    // Runs on the writer's thread before each render: takes the figures kept elsewhere (the
    // modules' tallies, the process's CPU time) into the registry. Must not block for long.
    using Collect = std::function<void()>;

    // The registry must outlive the writer.
    MetricsWriter(const common::MetricsRegistry& registry, std::filesystem::path path,
                  std::chrono::milliseconds interval, Collect collect = {});
    // stop().
    ~MetricsWriter();

    MetricsWriter(const MetricsWriter&) = delete;
    MetricsWriter& operator=(const MetricsWriter&) = delete;

    // Starts the thread, which writes at once and then every interval. Once.
    void start();
    // Ends the thread, also in the middle of its wait, and removes the file. Idempotent.
    void stop();
    // One collection and write, on the caller's thread; false when the write failed.
    bool writeNow();

private:
    void run();

    const common::MetricsRegistry& registry_;
    const std::filesystem::path path_;
    const std::chrono::milliseconds interval_;
    const Collect collect_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Serialises writeNow between the thread and a caller; guards failing_.
    std::mutex write_mutex_;
    bool failing_ = false;
    std::thread thread_;
};

}  // namespace parlen::service
