#pragma once

// The upload of captured speech: each packet the dialog decided to upload is Opus-encoded and sent
// to the backend as one AUDIO message tagged with the session id, with progress sampled into the
// log (one line in 50 packets) and the first five encoding failures logged.
//
// Thread: the dialog controller's executor only.

#include <cstdint>
#include <string>
#include <vector>

#include "common/interfaces.h"
#include "common/types.h"

namespace parlen::service {

class AudioUplink {
public:
    // The references must outlive the uplink.
    AudioUplink(common::IAudioProcessor& processor, common::INetworkClient& network);

    // samples: the packet's data as 16-bit samples. state_name is only for the progress line.
    // True when the link took the packet; false when it could not be encoded or was dropped (the
    // link down, its send buffer full).
    bool upload(const common::AudioPacket& packet, const std::vector<int16_t>& samples, const std::string& state_name,
                const std::string& session_id);

private:
    common::IAudioProcessor& processor_;
    common::INetworkClient& network_;
    uint64_t upload_count_ = 0;
    uint64_t encode_count_ = 0;
    uint64_t error_count_ = 0;
};

}  // namespace parlen::service
