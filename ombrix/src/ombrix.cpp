#include "ombrix/ombrix.h"

#include <memory>
#include <mutex>

#include "log_utils.h"
#include "uart_connector.h"

namespace ombrix {

namespace {

// Shared rather than unique: a loop that is still running keeps its connector alive even when a
// later init_ombrix replaces it here or the process starts destroying its globals.
std::shared_ptr<UartConnector> connector;
std::mutex connector_mutex;  // guards the pointer only, never held while the loop runs

std::shared_ptr<UartConnector> current_connector() {
    std::lock_guard<std::mutex> lock(connector_mutex);
    return connector;
}

}  // namespace

void init_ombrix(std::string& device, std::function<void(double, int)> awaken_callback) {
    auto created = std::make_shared<UartConnector>(device, std::move(awaken_callback));
    {
        std::lock_guard<std::mutex> lock(connector_mutex);
        connector = created;
    }
    created->wakeup();
}

bool send_ombrix_str(const std::string& text) {
    const std::shared_ptr<UartConnector> current = current_connector();
    if (!current) {
        logF->error("UartConnector is null, failed to send [{}] to ombrix.", text);
        return false;
    }
    logF->info("send [{}] to ombrix", text);
    return current->send_str(text);
}

void stop_ombrix() {
    const std::shared_ptr<UartConnector> current = current_connector();
    if (current) {
        logF->info("stop requested for the UART event loop");
        current->request_stop();
    }
}

}  // namespace ombrix
