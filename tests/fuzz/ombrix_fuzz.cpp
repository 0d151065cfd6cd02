// libFuzzer target: bytes from the serial line into the frame parser and, through it, the message
// handler (handshakes, device messages with their JSON, acknowledgements).
//
// The first input byte says how the rest is used:
//   0x00..0xBF  raw bytes from the line, cut into chunks of (byte + 1) the way reads from the line
//               would, so that frames cut across chunks are explored too;
//   0xC0..0xDF  the text of one device message, framed here with a correct checksum, so that
//               mutations reach the JSON instead of failing the checksum;
//   0xE0..0xFF  the "info" text of a wake-up event (itself JSON, carried as a string), wrapped in
//               the event message and framed.
// The connector has no port: acknowledgements fail to write and say so, as on a closed line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "uart_connector.h"

namespace {

void feedFramed(ombrix::UartConnector& link, std::string text) {
    if (text.size() > ombrix::MAX_DATA_LENGTH) {
        text.resize(ombrix::MAX_DATA_LENGTH);
    }
    std::vector<uint8_t> frame = ombrix::UartConnector::build_frame(text, 1);
    frame[2] = ombrix::MSG_DEVICE;
    frame.back() = ombrix::UartConnector::calculate_checksum(frame.data(), frame.size() - 1);
    link.parse_bytes(frame.data(), frame.size());
}

}  // namespace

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
    // A connector per input, so that every crash reproduces from its input alone.
    ombrix::UartConnector link("/dev/null", [](double, int) {});
    const uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode < 0xC0) {
        const size_t chunk = static_cast<size_t>(mode) + 1;
        for (size_t at = 1; at < size; at += chunk) {
            link.parse_bytes(data + at, std::min(chunk, size - at));
        }
    } else if (mode < 0xE0) {
        feedFramed(link, rest);
    } else {
        const nlohmann::json info(rest);
        feedFramed(link, R"({"type":"aiui_event","content":{"arg1":0,"eventType":4,"info":)" +
                             info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}}");
    }
    return 0;
}
