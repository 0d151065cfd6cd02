#include "wakeword/detector_module.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/logger.h"
#include "ombrix/ombrix.h"

namespace parlen::wakeword {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* DEFAULT_DEVICE = "/dev/ttyACM0";
// A stop request reaches only a connector the library has already created; one made just before
// the library thread enters the library is repeated this often until the thread has left.
constexpr auto STOP_REQUEST_INTERVAL = std::chrono::milliseconds(5);
constexpr const char* BANNER = "========================================\n";

// Follows symbolic links: a /dev/serial/by-id link whose device node has gone counts as absent.
bool deviceExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// "0.02 s", "0.5 s", "5 s", "12.345 s".
std::string seconds(Clock::duration duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // Adding 1000 and dropping the first digit keeps leading zeros: 20 ms gives 1020, then "020",
    // then "02" without its trailing zero. For 5000 ms the fraction is "000"; find_last_not_of
    // returns npos, npos + 1 wraps to 0, and erase(0) empties it, leaving "5 s".
    std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return std::to_string(milliseconds / 1000) + (fraction.empty() ? "" : "." + fraction) + " s";
}

common::Logger& logger() {
    return common::Logger::getInstance();
}

constexpr const char* architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

}  // namespace

WakewordDetectorModule::WakewordDetectorModule(common::EventBus& event_bus)
    : WakewordDetectorModule(event_bus, LinkTiming{}) {}

WakewordDetectorModule::WakewordDetectorModule(common::EventBus& event_bus, LinkTiming timing)
    : event_bus_(event_bus), timing_(timing) {
    std::cout << "[WakewordDetector] Created with EventBus address: " << static_cast<const void*>(&event_bus_)
              << "\n";
}

WakewordDetectorModule::~WakewordDetectorModule() {
    stop();
    if (init_thread_.joinable()) {
        endLibraryThread();
    }
}

bool WakewordDetectorModule::start() {
    if (is_running_.exchange(true)) {
        std::cout << "[WakewordDetector] Already running\n";
        return false;
    }
    std::cout << "[WakewordDetector] Starting wakeword detector...\n";
    std::cout << "[WakewordDetector] HAVE_OMBRIX is defined, initializing hardware detector\n";
    if (initializeOmbrix()) {
        std::cout << "[WakewordDetector] ✅ Ombrix initialization started\n";
    } else {
        std::cerr << "[WakewordDetector] ❌ Failed to initialize Ombrix, falling back to mock detector\n";
    }
    std::cout << "[WakewordDetector] ✅ Wakeword detector started\n";
    return true;
}

void WakewordDetectorModule::stop() {
    // The flag must be cleared before endLibraryThread() runs: the loop and the wait predicate on
    // the library thread test it, so a request sent while it was still true would only lead to
    // another attempt. A second stop() finds it false and returns.
    if (!is_running_.exchange(false)) {
        return;
    }
    endLibraryThread();
    std::cout << "Wakeword detector stopped\n";
}

bool WakewordDetectorModule::isRunning() const {
    return is_running_.load();
}

void WakewordDetectorModule::setWakeupCallback(WakeupCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    wakeup_callback_ = std::move(callback);
}

bool WakewordDetectorModule::initializeOmbrix() {
    try {
        std::cout << "[Ombrix] " << BANNER;
        std::cout << "[Ombrix] Starting Ombrix initialization...\n";
        std::cout << "[Ombrix] Architecture: " << architecture() << "\n";
        std::cout << "[Ombrix] " << BANNER;

        const char* configured = std::getenv("OMBRIX_DEVICE");
        std::string device = configured != nullptr ? configured : DEFAULT_DEVICE;

        // A stopped module has joined its previous library thread, so none is left to collide with.
        {
            std::lock_guard<std::mutex> lock(idle_mutex_);
            // The previous run left this true. If it stayed so, endLibraryThread() would skip its
            // stop requests and block in join() while the library loop runs on.
            library_thread_done_ = false;
        }
        init_thread_ = std::thread(&WakewordDetectorModule::runOmbrix, this, std::move(device));
        if (init_thread_.joinable()) {
            std::cout << "[Ombrix] ✅ Initialization thread is running\n";
            return true;
        }
        std::cerr << "[Ombrix] ❌ Thread failed to start\n";
        return false;
    } catch (const std::exception& e) {
        std::cerr << "[Ombrix] ❌ Failed to start initialization thread: " << e.what() << "\n";
        return false;
    }
}

void WakewordDetectorModule::runOmbrix(std::string device) {
    // An exception leaving a thread's function would end the process. Catching it here also lets
    // the completion report below be reached, without which endLibraryThread() would repeat its
    // requests forever.
    try {
        std::cout << "[Ombrix] 🔧 Thread started, initializing hardware detector...\n";
        std::cout << "[Ombrix] Calling ombrix::init_ombrix() with callback...\n";
        std::cout << "[Ombrix] Using device: " << device << "\n";
        serveBoard(device);
        std::cout << "[Ombrix] Thread stopped (is_running=false)\n";
    } catch (const std::exception& e) {
        std::cerr << "[Ombrix] ❌ Exception during initialization: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "[Ombrix] ❌ Unknown exception during initialization\n";
    }
    std::cout << "[Ombrix] Thread execution completed\n";
    // The flag is set under idle_mutex_, so endLibraryThread() cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard<std::mutex> lock(idle_mutex_);
    library_thread_done_ = true;
    idle_signal_.notify_all();
}

void WakewordDetectorModule::serveBoard(std::string& device) {
    const auto callback = [this](double angle, int beam) { onOmbrixWakeup(angle, beam); };
    auto retry_delay = timing_.first_retry_delay;
    // The current outage: from the end of a working link (or the first failed attempt) until a
    // library call lasts working_link_time.
    bool link_down = false;
    Clock::time_point down_since;
    Clock::time_point next_summary;
    uint64_t retries = 0;  // since the link went down, the one being made included
    // The first attempt always enters the library, so that its log says why a board is missing.
    bool device_seen = true;
    bool first_attempt = true;

    while (is_running_.load()) {
        const bool exists = deviceExists(device);
        const bool present = first_attempt || exists;
        first_attempt = false;
        if (present) {
            if (link_down && !device_seen) {
                logger().info("[WakewordDetector] Board device " + device + " appeared at retry " +
                              std::to_string(retries) + ", " + seconds(Clock::now() - down_since) +
                              " after the link went down; connecting");
            }
            // Announced before is_running_ is looked at, so that stop() either keeps this thread
            // out of the library or knows to end the call.
            in_library_.store(true);
            if (!is_running_.load()) {
                in_library_.store(false);
                return;
            }
            // The first attempt enters the library without a device too, only for its log line:
            // that call holds no link.
            link_held_.store(exists);
            const auto entered = Clock::now();
            ombrix::init_ombrix(device, callback);
            link_held_.store(false);
            in_library_.store(false);
            if (!is_running_.load()) {
                return;  // stop() ended the loop
            }
            if (Clock::now() - entered >= timing_.working_link_time) {
                link_down = false;
                retry_delay = timing_.first_retry_delay;
            }
        }
        device_seen = present;

        const auto now = Clock::now();
        if (!link_down) {
            link_down = true;
            ++board_link_losses_;
            down_since = now;
            next_summary = now + timing_.summary_interval;
            retries = 0;
            logger().warn("[WakewordDetector] ⚠️ Board link on " + device + " is down; trying again every " +
                          seconds(timing_.first_retry_delay) + ", backing off to " +
                          seconds(timing_.longest_retry_delay) + ", until it is back");
        } else if (now >= next_summary) {
            next_summary = now + timing_.summary_interval;
            logger().info("[WakewordDetector] Board link on " + device + " still down after " +
                          std::to_string(retries) + " retries in " + seconds(now - down_since));
        }
        if (!waitWhileRunning(retry_delay)) {
            return;
        }
        retry_delay = std::min(retry_delay * 2, timing_.longest_retry_delay);
        ++retries;
    }
}

bool WakewordDetectorModule::waitWhileRunning(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    // wait_for returns the predicate's value, true once the flag is cleared, hence the negation.
    // The predicate is also tested before sleeping, so an earlier stop costs no wait.
    return !idle_signal_.wait_for(lock, delay, [this] { return !is_running_.load(); });
}

void WakewordDetectorModule::onOmbrixWakeup(double angle, int beam) {
    // Read once, so the logged state and the decision below agree even if stop() clears the flag
    // meanwhile.
    const bool running = is_running_.load();
    std::cout << "\n"
              << BANNER << "🎤 [Ombrix] CALLBACK TRIGGERED!\n"
              << BANNER << "[Ombrix] Thread ID: " << std::this_thread::get_id() << "\n"
              << "[Ombrix] Angle: " << angle << "°\n"
              << "[Ombrix] Beam: " << beam << "\n"
              << "[Ombrix] Detector running: " << (running ? "YES" : "NO") << "\n"
              << BANNER;
    if (!running) {
        std::cout << "[Ombrix] ⚠️ Wakeup callback received but detector not running, ignoring\n";
        return;
    }
    std::cout << "[Ombrix] ✅ Processing wakeup event...\n";
    common::WakeupEvent wakeup;
    wakeup.angle = angle;
    wakeup.beam = beam;
    wakeup.timestamp = static_cast<int64_t>(common::nowMs());

    std::cout << "[Ombrix] Creating WAKEUP_DETECTED event...\n";
    const common::Event event(common::EventType::WAKEUP_DETECTED, wakeup, common::EventPriority::HIGH);
    std::cout << "[Ombrix] Publishing WAKEUP_DETECTED event to EventBus (ASYNC)...\n";
    event_bus_.publish(event);
    std::cout << "[Ombrix] Event published to queue\n";

    // Taken only after the event is published, so publishing does not hold up the setters. Held
    // through the call, it keeps setWakeupCallback() from replacing the function while it runs.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (wakeup_callback_) {
        wakeup_callback_(wakeup);
    }
}

void WakewordDetectorModule::endLibraryThread() {
    // Without a thread, as after a failed launch, nothing would set library_thread_done_ and the
    // loop below would not end.
    if (!init_thread_.joinable()) {
        return;
    }
    // Taken after is_running_ was cleared: a thread about to wait sees the change, one already
    // waiting gets the notification.
    std::unique_lock<std::mutex> lock(idle_mutex_);
    idle_signal_.notify_all();
    // The thread may create its connector only after an earlier request found none, so the
    // request is repeated until the thread reports that it has left the library.
    while (!library_thread_done_) {
        // Released during the request, because the library thread needs idle_mutex_ to report that
        // it is done.
        lock.unlock();
        if (in_library_.load()) {
            ombrix::stop_ombrix();
        }
        lock.lock();
        idle_signal_.wait_for(lock, STOP_REQUEST_INTERVAL, [this] { return library_thread_done_; });
    }
    lock.unlock();
    init_thread_.join();
}

}  // namespace parlen::wakeword
