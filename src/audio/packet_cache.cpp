/*
 * Keeps a bounded, time-ordered window of audio in a deque: new packets enter at the back, and
 * both limits evict from the front. Eviction runs only inside a push, so an idle cache keeps its
 * packets however old they grow. One mutex guards the deque in every public operation.
 */
#include "audio/packet_cache.h"

namespace parlen::audio {

AudioPacketCache::AudioPacketCache(uint64_t max_packets, uint64_t max_age_ms)
    : max_packets_(max_packets), max_age_ms_(max_age_ms) {}

void AudioPacketCache::push(const common::AudioPacket& packet) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    packets_.push_back(packet);
    // One removal is enough, as each push adds one packet; with a limit of 0 the new packet itself
    // goes.
    if (packets_.size() > max_packets_) {
        packets_.pop_front();
    }
    removeExpiredPackets();
}

uint64_t AudioPacketCache::flush(PacketCallback callback) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    uint64_t count = 0;
    for (const common::AudioPacket& packet : packets_) {
        if (callback) {
            // If this throws, the packets stay cached and a later flush passes them again.
            callback(packet);
        }
        ++count;
    }
    packets_.clear();
    return count;
}

void AudioPacketCache::clear() {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    packets_.clear();
}

uint64_t AudioPacketCache::size() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return packets_.size();
}

bool AudioPacketCache::empty() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return packets_.empty();
}

std::chrono::milliseconds AudioPacketCache::getTotalDuration() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (packets_.empty()) {
        return std::chrono::milliseconds(0);
    }
    // A single packet gives 0, as the span excludes its own length.
    return std::chrono::milliseconds(
        static_cast<int64_t>(packets_.back().timestamp - packets_.front().timestamp));
}

std::vector<common::AudioPacket> AudioPacketCache::capturedSince(uint64_t since_ms) const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    std::vector<common::AudioPacket> result;
    for (const common::AudioPacket& packet : packets_) {
        if (packet.timestamp > since_ms) {
            result.push_back(packet);
        }
    }
    return result;
}

// Unsigned difference: a front packet stamped later than the newest one (the wall clock went
// back) counts as expired too.
void AudioPacketCache::removeExpiredPackets() {
    // Reached with a count limit of 0, where back() would be undefined.
    if (packets_.empty()) {
        return;
    }
    const uint64_t newest = packets_.back().timestamp;
    // With a limit of 1000 and newest 5000, 4000 stays and 3999 goes.
    while (!packets_.empty() && newest - packets_.front().timestamp > max_age_ms_) {
        packets_.pop_front();
    }
}

}  // namespace parlen::audio
