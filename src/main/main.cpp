// Entry point of the parlen service: the banner, the signal handlers, then the service (see
// main/service.h) until it stops; its status is the process's.

#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "audio/device_thread.h"
#include "common/logger.h"
#include "main/service.h"

namespace {

constexpr const char* DEFAULT_CONFIG_PATH = "../config/default_config.yaml";

// A backend may send messages of up to 4 MiB. glibc raises its mmap threshold to the size of the
// largest block freed so far, so after one such message every later block up to that size comes
// from the heap and stays with the process when freed (+15 MiB after three hostile messages).
// Fixed thresholds keep large blocks mapped and given back, and the heap trimmed.
void keepLargeBlocksReturnable() {
    constexpr int THRESHOLD_BYTES = 128 * 1024;  // glibc's own starting values
    mallopt(M_MMAP_THRESHOLD, THRESHOLD_BYTES);
    mallopt(M_TRIM_THRESHOLD, THRESHOLD_BYTES);
}

void printBanner() {
    const std::string rule(49, '=');
    std::cout << rule << "\n"
              << "  Parlen - Robot Dialog System\n"
              << "  Version: " << parlen::main::Service::VERSION << "\n"
              << rule << "\n"
              << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    keepLargeBlocksReturnable();
    printBanner();
    // First of all: a signal during the set-up is kept and acted on as soon as the controller
    // exists, instead of killing the process without its stop lines.
    if (!parlen::main::Service::installSignalHandlers()) {
        std::cerr << "Fatal error: cannot install the signal handlers" << std::endl;
        return 1;
    }

    int status = 0;
    bool stopped_on_signal = false;
    {
        parlen::main::Service service;
        status = service.run(argc > 1 ? argv[1] : DEFAULT_CONFIG_PATH);
        stopped_on_signal = service.stoppedOnSignal();
    }
    if (stopped_on_signal && parlen::audio::DeviceThread::abandonedThreads() > 0) {
        // A sound thread left stuck in a driver call: the exit handlers of the sound libraries
        // could wait for it, so the process ends without them.
        parlen::common::Logger::getInstance().flush();
        std::cout.flush();
        std::_Exit(status);
    }
    return status;
}
