#pragma once

// Recently captured packets in arrival order, bounded by count and by age (measured on the
// packets' own time stamps). Every operation is safe from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace parlen::audio {

class AudioPacketCache {
public:
    using PacketCallback = std::function<void(const common::AudioPacket&)>;

    AudioPacketCache(uint64_t max_packets, uint64_t max_age_ms);

    // Appends a copy, then drops the oldest packet beyond the count and every packet stamped
    // more than the maximum age before (or later than) the newest one.
    void push(const common::AudioPacket& packet);

    // Passes every packet, oldest first, to `callback` (may be empty), empties the cache and
    // returns how many there were. The cache stays locked meanwhile: the callback must not
    // call back into it.
    uint64_t flush(PacketCallback callback);

    void clear();
    uint64_t size() const;
    bool empty() const;

    // Newest time stamp minus oldest; 0 when empty.
    std::chrono::milliseconds getTotalDuration() const;

    // Copies, oldest first, of the packets that hold audio captured after `since_ms` (same clock
    // as the time stamps): a packet's time stamp is the end of its audio, so this takes the
    // packets stamped later, the one that spans the point among them. The cache is left as it is.
    std::vector<common::AudioPacket> capturedSince(uint64_t since_ms) const;

private:
    void removeExpiredPackets();

    mutable std::mutex cache_mutex_;
    std::deque<common::AudioPacket> packets_;
    uint64_t max_packets_;
    uint64_t max_age_ms_;
};

}  // namespace parlen::audio
