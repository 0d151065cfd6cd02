// libFuzzer target: a control text into the command parser, under a motion cap the input chooses.
// Besides crashes it checks what the robot relies on: only valid commands come out, no motion
// lasts longer than the cap, and a destination carries no surrounding blanks.
//
// The first two input bytes (big-endian) give the cap in quarter seconds; the rest is the text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "robot/command_parser.h"

using parlen::robot::CommandParser;
using parlen::robot::CommandType;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parlen::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::chrono::milliseconds cap(250 * ((data[0] << 8) | data[1]));
    const CommandParser parser(cap);
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    for (const auto& command : parser.parse(text)) {
        switch (command.type) {
            case CommandType::MOTION:
                if (command.motion.duration_ms > static_cast<uint64_t>(cap.count())) {
                    parlen::fuzz::violated("a motion longer than the cap");
                }
                break;
            case CommandType::ACTION:
                if (command.action.empty()) {
                    parlen::fuzz::violated("an action without a name");
                }
                break;
            case CommandType::NAVIGATION:
                if (command.destination != CommandParser::trim(command.destination)) {
                    parlen::fuzz::violated("a destination with surrounding blanks");
                }
                break;
            case CommandType::INVALID:
                parlen::fuzz::violated("an invalid command among the parsed ones");
        }
    }
    return 0;
}
