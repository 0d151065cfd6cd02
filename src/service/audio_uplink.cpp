/*
 * Encodes one captured packet at a time to Opus and hands it to the network client as an AUDIO
 * message. upload() works in the caller's thread from start to end: encode, wrap, send, and report
 * whether the link took the message. The three counters drive the log alone; no decision about a
 * packet depends on them.
 */
#include "service/audio_uplink.h"

#include <utility>

#include "common/log_excerpt.h"
#include "common/logger.h"

namespace parlen::service {

namespace {

common::Logger& logger() {
    return common::Logger::getInstance();
}

// Packets 1, 51, 101, ... are logged.
bool sampled(uint64_t count) {
    return count % 50 == 1;
}

}  // namespace

AudioUplink::AudioUplink(common::IAudioProcessor& processor, common::INetworkClient& network)
    : processor_(processor), network_(network) {}

bool AudioUplink::upload(const common::AudioPacket& packet, const std::vector<int16_t>& samples,
                         const std::string& state_name, const std::string& session_id) {
    ++upload_count_;
    if (sampled(upload_count_)) {
        logger().debug("[Audio Upload] State=" + state_name + ", uploading packet #" + std::to_string(upload_count_) +
                       ", size=" + std::to_string(packet.data.size()) + " bytes");
    }

    std::vector<uint8_t> opus;
    // A packet that fails to encode is given up, with no retry. error_count_ goes on counting
    // after the fifth failure, when the log line stops.
    if (!processor_.encode(samples, opus)) {
        ++error_count_;
        if (error_count_ <= 5) {
            logger().error("[Audio Encode] Failed to encode audio packet");
        }
        return false;
    }
    ++encode_count_;
    if (sampled(encode_count_)) {
        const uint64_t ratio = opus.empty() ? 0 : samples.size() * 200 / opus.size();
        logger().debug("[Audio Encode] PCM " + std::to_string(samples.size()) + " samples -> Opus " +
                       std::to_string(opus.size()) + " bytes (compression: " + std::to_string(ratio) + "x)");
    }

    common::NetworkMessage message;
    message.type = common::MessageType::AUDIO;
    message.session_id = session_id;
    message.audio_data = std::move(opus);
    // The message keeps the packet's capture time, so a packet sent late from the cache still
    // tells when it was recorded.
    message.timestamp = packet.timestamp;
    const bool sent = network_.sendMessage(message);
    if (sampled(encode_count_)) {
        logger().debug("[Audio Send] Sent to cloud, session_id=" + common::excerpt(session_id));
    }
    return sent;
}

}  // namespace parlen::service
