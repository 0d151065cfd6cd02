#pragma once

// The wake-word detector: the board does the detection and the direction finding; this module
// runs libombrix's blocking serial loop on a thread of its own and turns every wake-up the
// library reports into a WAKEUP_DETECTED event (priority HIGH) carrying a WakeupEvent.
//
// The link comes back by itself: when the library's loop ends (the board resets, is unplugged,
// or is not there yet at start) the library thread waits and tries the same path again, with
// waits growing from LinkTiming's first to its longest, until stop(). After the first attempt it
// enters the library only while the path exists, so an absent board costs a stat() per attempt
// and no log lines; the service log gets one warning when the link goes down, a summary now and
// then and a line when the device appears, never a line per attempt.
//
// Threads: start, stop and the setters are called from the controller's thread (never from the
// wake-up callback). The library thread runs onOmbrixWakeup and the wake-up callback. The serial
// device is the value of OMBRIX_DEVICE, "/dev/ttyACM0" when unset.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/event_bus.h"
#include "common/interfaces.h"

namespace parlen::wakeword {

class WakewordDetectorModule : public common::IWakewordDetector {
public:
    // How the library thread waits for the board while the link is down. The defaults are the
    // service's; tests shorten them.
    struct LinkTiming {
        // Waits between attempts: the first after the link went down, doubled after every
        // attempt that brought no working link, up to the longest.
        std::chrono::milliseconds first_retry_delay{500};
        std::chrono::milliseconds longest_retry_delay{5000};
        // A library call that lasted this long had a working link: when it ends a new outage
        // begins (warned again) and the waits start over. A shorter call counts as one more
        // failed attempt, so a device that opens and drops at once is not hammered.
        std::chrono::milliseconds working_link_time{1000};
        // While the link stays down, one summary line this often.
        std::chrono::milliseconds summary_interval{60000};
    };

    explicit WakewordDetectorModule(common::EventBus& event_bus);
    WakewordDetectorModule(common::EventBus& event_bus, LinkTiming timing);
    // Stops the module; the library thread has left the library when this returns.
    ~WakewordDetectorModule() override;

    // Starts the library thread and returns true, also when the thread cannot be started or the
    // device is not there (then wake-ups arrive once the board appears). False when already
    // running.
    bool start() override;
    // Ends the library's loop or the wait between attempts and joins the library thread, within
    // milliseconds. A later start() therefore never enters the library while an earlier call is
    // inside.
    void stop() override;
    bool isRunning() const override;
    // True while the library serves the board's device (its loop runs); false while there is no
    // device to open, also during the attempt that only logs why. Any thread.
    bool isBoardConnected() const override { return link_held_.load(); }
    // Times the link went down (or did not come up) since construction, for the fleet metrics.
    uint64_t boardLinkLosses() const override { return board_link_losses_.load(std::memory_order_relaxed); }
    // The callback runs on the library thread with callback_mutex_ held: it must not call
    // setWakeupCallback or stop.
    void setWakeupCallback(WakeupCallback callback) override;

private:
    bool initializeOmbrix();
    void runOmbrix(std::string device);  // body of init_thread_
    // Enters the library, and again after every end of the link, until stop(). On init_thread_.
    void serveBoard(std::string& device);
    // Sleeps for the delay unless stop() comes first; false when it did. On init_thread_.
    bool waitWhileRunning(std::chrono::milliseconds delay);
    void onOmbrixWakeup(double angle, int beam);  // on init_thread_, inside the library's loop
    void endLibraryThread();

    common::EventBus& event_bus_;
    std::atomic<bool> is_running_{false};
    WakeupCallback wakeup_callback_;
    std::mutex callback_mutex_;
    std::thread init_thread_;
    const LinkTiming timing_;

    // Lets stop() cut the wait between attempts short and learn when the library thread has
    // finished.
    std::mutex idle_mutex_;
    std::condition_variable idle_signal_;
    bool library_thread_done_ = false;  // guarded by idle_mutex_
    std::atomic<bool> in_library_{false};  // the library thread is in or about to enter init_ombrix
    std::atomic<bool> link_held_{false};
    std::atomic<uint64_t> board_link_losses_{0};
};

}  // namespace parlen::wakeword
