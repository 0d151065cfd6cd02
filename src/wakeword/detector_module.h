#pragma once

// The wake-word detector: the board does the detection and the direction finding; this module
// runs libombrix's blocking serial loop on a thread of its own and turns every wake-up the
// library reports into a WAKEUP_DETECTED event (priority HIGH) carrying a WakeupEvent.
//
// Threads: start, stop and the setters are called from the controller's thread (never from the
// wake-up callback). The library thread runs onOmbrixWakeup and the wake-up callback. The serial
// device is the value of OMBRIX_DEVICE, "/dev/ttyACM0" when unset.

#include <atomic>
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
    explicit WakewordDetectorModule(common::EventBus& event_bus);
    // Stops the module; the library thread has left the library when this returns.
    ~WakewordDetectorModule() override;

    // Starts the library thread and returns true, also when the thread cannot be started or the
    // device cannot be opened (then no wake-ups arrive). False when already running.
    bool start() override;
    // Asks the library's loop to end and joins the library thread; returns within about a
    // second. A later start() therefore never enters the library while an earlier call is inside.
    void stop() override;
    bool isRunning() const override;
    // The callback runs on the library thread with callback_mutex_ held: it must not call
    // setWakeupCallback, setSilenceTimeoutCallback or stop.
    void setWakeupCallback(WakeupCallback callback) override;
    // Stored only; the silence timeout belongs to the silence monitor.
    void setSilenceTimeoutCallback(SilenceTimeoutCallback callback, uint32_t timeout_sec) override;

    // The board listens for the wake word itself; captured audio is accepted and not used.
    void processAudio(const int16_t* samples, size_t count);

private:
    bool initializeOmbrix();
    void runOmbrix(std::string device);  // body of init_thread_
    void onOmbrixWakeup(double angle, int beam);  // on init_thread_, inside the library's loop
    void endLibraryThread();

    common::EventBus& event_bus_;
    std::atomic<bool> is_running_{false};
    WakeupCallback wakeup_callback_;
    SilenceTimeoutCallback silence_timeout_callback_;
    std::atomic<uint32_t> silence_timeout_seconds_{5};
    std::mutex callback_mutex_;
    std::thread init_thread_;

    // Lets stop() cut the idle wait short and learn when the library thread has finished.
    std::mutex idle_mutex_;
    std::condition_variable idle_signal_;
    bool library_thread_done_ = false;  // guarded by idle_mutex_
};

}  // namespace parlen::wakeword
