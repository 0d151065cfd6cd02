#pragma once

// Turns one received text frame of the dialog backend into the message the dialog controller
// gets, or into nothing (a hello answer, an unknown type, a frame without a type), logging each.

#include <optional>
#include <string>

#include "common/log_throttle.h"
#include "common/types.h"

namespace parlen::network {

// The mapper's warnings, held back per kind when a backend repeats them; one set per client.
struct DownlinkWarnings {
    common::LogThrottle without_type{"[WebSocket] Received message without 'type' field"};
    common::LogThrottle unknown_type{"[WebSocket] Unknown message type"};
};

class DownlinkMapper {
public:
    // Deeper documents are refused: the compact serialisation of a control value recurses.
    static constexpr int MAX_NESTING_DEPTH = 64;

    // Throws std::exception when the text is not JSON, is nested too deep, or holds a member the
    // mapping reads ("type", "session_id", "text", "state") that is not a string.
    // A final "asr" is ASR whatever the dialog mode: what it means is the dialog's to decide.
    static std::optional<common::NetworkMessage> map(const std::string& text, DownlinkWarnings& warnings);
};

}  // namespace parlen::network
