#include "wakeword/detector_module.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "ombrix/ombrix.h"

namespace parlen::wakeword {

namespace {

constexpr const char* DEFAULT_DEVICE = "/dev/ttyACM0";
constexpr auto STOP_REQUEST_INTERVAL = std::chrono::milliseconds(100);
constexpr const char* BANNER = "========================================\n";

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

WakewordDetectorModule::WakewordDetectorModule(common::EventBus& event_bus) : event_bus_(event_bus) {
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

void WakewordDetectorModule::setSilenceTimeoutCallback(SilenceTimeoutCallback callback, uint32_t timeout_sec) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    silence_timeout_callback_ = std::move(callback);
    silence_timeout_seconds_.store(timeout_sec);
}

void WakewordDetectorModule::processAudio(const int16_t* /*samples*/, size_t /*count*/) {}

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
            library_thread_done_ = false;
        }
        init_thread_ = std::thread(&WakewordDetectorModule::runOmbrix, this, std::move(device));

        std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
    try {
        std::cout << "[Ombrix] 🔧 Thread started, initializing hardware detector...\n";
        std::cout << "[Ombrix] Calling ombrix::init_ombrix() with callback...\n";
        std::cout << "[Ombrix] Using device: " << device << "\n";
        // A stop() that came before this point has nothing to interrupt in the library yet.
        if (is_running_.load()) {
            ombrix::init_ombrix(device, [this](double angle, int beam) { onOmbrixWakeup(angle, beam); });
            // Returning on stop() is the normal end; returning while running means the link failed.
            if (is_running_.load()) {
                std::cout << "[Ombrix] ✅ init_ombrix() returned (should be blocking!)\n";
                std::cout << "[Ombrix] ⚠️ If this message appears immediately, init_ombrix is not blocking properly\n";
                std::cout << "[Ombrix] 🔄 Keeping thread alive with infinite loop...\n";
            }
        }
        std::unique_lock<std::mutex> lock(idle_mutex_);
        while (is_running_.load()) {
            idle_signal_.wait_for(lock, std::chrono::seconds(1));
        }
        lock.unlock();
        std::cout << "[Ombrix] Thread stopped (is_running=false)\n";
    } catch (const std::exception& e) {
        std::cerr << "[Ombrix] ❌ Exception during initialization: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "[Ombrix] ❌ Unknown exception during initialization\n";
    }
    std::cout << "[Ombrix] Thread execution completed\n";
    std::lock_guard<std::mutex> lock(idle_mutex_);
    library_thread_done_ = true;
    idle_signal_.notify_all();
}

void WakewordDetectorModule::onOmbrixWakeup(double angle, int beam) {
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

    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (wakeup_callback_) {
        wakeup_callback_(wakeup);
    }
}

void WakewordDetectorModule::endLibraryThread() {
    if (!init_thread_.joinable()) {
        return;
    }
    std::unique_lock<std::mutex> lock(idle_mutex_);
    idle_signal_.notify_all();
    // The thread may create its connector only after an earlier request found none, so the
    // request is repeated until the thread reports that it has left the library.
    while (!library_thread_done_) {
        lock.unlock();
        ombrix::stop_ombrix();
        lock.lock();
        idle_signal_.wait_for(lock, STOP_REQUEST_INTERVAL, [this] { return library_thread_done_; });
    }
    lock.unlock();
    init_thread_.join();
}

}  // namespace parlen::wakeword
