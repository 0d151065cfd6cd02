// libFuzzer target: a text frame from the dialog backend, taken the way the WebSocket client takes
// it (JSON parsing and the mapping to a message, a thrown std::exception being a refused frame),
// then handed on as the service would: a control text to the command parser, a spoken text to the
// farewell test. The protocol's light scanner reads the same text.
//
// The first input byte is passed over (it once picked the dialog mode; the corpus keeps it); the
// rest is the frame.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "network/downlink_mapper.h"
#include "network/protocol_handler.h"
#include "robot/command_parser.h"

using parlen::common::MessageType;
using parlen::common::NetworkMessage;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parlen::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    static const parlen::network::ProtocolHandler protocol;
    static const parlen::robot::CommandParser commands;
    static parlen::network::DownlinkWarnings warnings;

    NetworkMessage scanned;
    protocol.deserializeFromJson(text, scanned);

    std::optional<NetworkMessage> message;
    try {
        message = parlen::network::DownlinkMapper::map(text, warnings);
    } catch (const std::exception&) {
        return 0;  // the client logs the frame as unreadable and goes on
    }
    if (!message) {
        return 0;
    }
    if (message->type == MessageType::CONTROL || message->type == MessageType::ASR) {
        for (const auto& command : commands.parse(message->text)) {
            if (command.type == parlen::robot::CommandType::MOTION &&
                command.motion.duration_ms > static_cast<uint64_t>(commands.maxMotionDuration().count())) {
                parlen::fuzz::violated("a control text gave a motion longer than the cap");
            }
        }
    } else {
        protocol.containsFarewellPhrase(message->text);
    }
    return 0;
}
