// libFuzzer target: arbitrary bytes from the serial line into the frame parser and, through it,
// the message handler (handshakes, device messages with their JSON, acknowledgements).
//
// The first input byte splits the rest into chunks the way reads from the line would, so that
// frames cut across chunks are explored too. The connector has no port: acknowledgements fail
// to write and say so, as they would on a closed line.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "uart_connector.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Format every line (debug included) but write none: the log file would grow without end.
    if (auto logger = spdlog::get("ombrix")) {
        logger->sinks().clear();
        logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::trace);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    // A connector per input, so that every crash reproduces from its input alone.
    ombrix::UartConnector link("/dev/null", [](double, int) {});
    for (size_t at = 1; at < size; at += chunk) {
        link.parse_bytes(data + at, std::min(chunk, size - at));
    }
    return 0;
}
