/*
 * Checks how the packet cache evicts, drains, measures and selects packets, using hand-made
 * sequence numbers and time stamps so that no test depends on the wall clock. Each test builds its
 * own cache from a capacity and a maximum age in milliseconds, pushes packets, then compares the
 * sequence numbers that come out. Reading the contents through a flush empties the cache, so size
 * checks come before it.
 */
#include "audio/packet_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace parlen::audio {
namespace {

// The payload is four copies of the sequence's low byte, so it repeats after 256 packets; the
// tests identify packets by sequence instead.
common::AudioPacket packetAt(uint64_t sequence, uint64_t timestamp) {
    common::AudioPacket packet;
    packet.sequence = sequence;
    packet.timestamp = timestamp;
    packet.data.assign(4, static_cast<uint8_t>(sequence));
    return packet;
}

// Reads by flushing: the cache is empty afterwards, and a second call on it would return nothing.
std::vector<uint64_t> sequences(AudioPacketCache& cache) {
    std::vector<uint64_t> result;
    cache.flush([&](const common::AudioPacket& packet) { result.push_back(packet.sequence); });
    return result;
}

// Both ends are included: range(1, 100) holds 100 numbers.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> result;
    for (uint64_t i = first; i <= last; ++i) {
        result.push_back(i);
    }
    return result;
}

// Large enough that subtracting from it, as in BASE - 1000, does not wrap the unsigned type.
constexpr uint64_t BASE = 1700000000000;

TEST(AudioPacketCache, KeepsTheNewestPacketsUpToTheCapacity) {
    AudioPacketCache cache(100, 30000);
    // The 101 stamps span 100 * 60 = 6000 ms, far below the age limit, so only the capacity can
    // push out packet 0.
    for (uint64_t i = 0; i < 101; ++i) {
        cache.push(packetAt(i, BASE + i * 60));
    }
    EXPECT_EQ(cache.size(), 100U);
    EXPECT_EQ(sequences(cache), range(1, 100));
}

TEST(AudioPacketCache, DropsPacketsOlderThanTheMaximumAgeAtTheNextPush) {
    struct Case {
        uint64_t age_of_oldest;
        size_t kept;
    };
    // The limit itself is still allowed: at 30000 ms both packets stay, at 30001 ms the older one
    // goes.
    for (const Case& c : {Case{30000, 2}, Case{30001, 1}}) {
        SCOPED_TRACE(c.age_of_oldest);
        AudioPacketCache cache(100, 30000);
        cache.push(packetAt(0, BASE));
        cache.push(packetAt(1, BASE + c.age_of_oldest));
        EXPECT_EQ(cache.size(), c.kept);
        EXPECT_EQ(sequences(cache).back(), 1U);
    }
}

TEST(AudioPacketCache, APacketStampedEarlierThanTheCachedOnesReplacesThemAll) {
    AudioPacketCache cache(100, 30000);
    cache.push(packetAt(0, BASE + 1000));
    cache.push(packetAt(1, BASE + 2000));
    // This stamp is 500 ms before the oldest cached one, so the two earlier packets go although
    // neither capacity nor 30 s of age is reached.
    cache.push(packetAt(2, BASE + 500));
    EXPECT_EQ(sequences(cache), std::vector<uint64_t>{2});
}

TEST(AudioPacketCache, FlushPassesPacketsOldestFirstAndEmptiesTheCache) {
    AudioPacketCache cache(10, 30000);
    int calls = 0;
    EXPECT_EQ(cache.flush([&](const common::AudioPacket&) { ++calls; }), 0U);
    EXPECT_EQ(calls, 0);

    for (uint64_t i = 0; i < 3; ++i) {
        cache.push(packetAt(i, BASE + i * 60));
    }
    std::vector<uint64_t> seen;
    EXPECT_EQ(cache.flush([&](const common::AudioPacket& packet) { seen.push_back(packet.sequence); }), 3U);
    EXPECT_EQ(seen, range(0, 2));
    EXPECT_TRUE(cache.empty());

    cache.push(packetAt(7, BASE));
    cache.push(packetAt(8, BASE + 60));
    // A null callback is accepted: the packets are discarded but still counted.
    EXPECT_EQ(cache.flush(nullptr), 2U);
    EXPECT_TRUE(cache.empty());
}

TEST(AudioPacketCache, TotalDurationSpansTheTimeStampsOnly) {
    AudioPacketCache cache(10, 30000);
    EXPECT_EQ(cache.getTotalDuration().count(), 0);
    cache.push(packetAt(0, BASE));
    EXPECT_EQ(cache.getTotalDuration().count(), 0);
    cache.push(packetAt(1, BASE + 60));
    cache.push(packetAt(2, BASE + 180));
    // Last stamp minus first, 180 - 0; a lone packet therefore measures 0, whatever audio it
    // holds.
    EXPECT_EQ(cache.getTotalDuration().count(), 180);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.size(), 0U);
}

// Producers and a flushing consumer on different threads: every packet is either flushed or
// still cached, none counted twice. (All stamped alike, so that none ages out.)
TEST(AudioPacketCache, ConcurrentPushesAndFlushesLoseNothing) {
    // Room for far more than the 4000 packets pushed, so that capacity evicts none and the final
    // sum can be exact.
    AudioPacketCache cache(100000, 30000);
    constexpr uint64_t PER_PRODUCER = 2000;
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < 2; ++p) {
        producers.emplace_back([&cache, p] {
            for (uint64_t i = 0; i < PER_PRODUCER; ++i) {
                cache.push(packetAt(p * PER_PRODUCER + i, BASE));
            }
        });
    }
    uint64_t flushed = 0;
    // These flushes may finish before the producers do; what is pushed later is counted by size()
    // once both threads are joined.
    for (int i = 0; i < 50; ++i) {
        flushed += cache.flush(nullptr);
        std::this_thread::yield();
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(flushed + cache.size(), 2 * PER_PRODUCER);
}

// A packet's time stamp is the end of its audio: the packets that end after the point are taken
// (the one that spans it too), oldest first, without emptying the cache.
TEST(AudioPacketCache, CapturedSinceTakesThePacketsHoldingAudioAfterAPoint) {
    struct Case {
        std::string name;
        uint64_t since;
        std::vector<uint64_t> taken;
    };
    // 60 ms packets stamped BASE+60, +120, +180, +240 (sequences 1 to 4).
    const std::vector<Case> cases = {
        {"a point on a packet's start", BASE + 120, {3, 4}},
        {"a point inside a packet takes it", BASE + 121, {3, 4}},
        {"a point on a packet's end leaves it out", BASE + 180, {4}},
        {"a point before every packet", BASE - 1000, {1, 2, 3, 4}},
        {"a point after every packet", BASE + 240, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioPacketCache cache(100, 30000);
        // Packet i covers the 60 ms up to BASE + i * 60, so BASE + 121 falls inside packet 3,
        // which spans 120 to 180.
        for (uint64_t i = 1; i <= 4; ++i) {
            cache.push(packetAt(i, BASE + i * 60));
        }
        std::vector<uint64_t> taken;
        for (const auto& packet : cache.capturedSince(c.since)) {
            taken.push_back(packet.sequence);
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(cache.size(), 4U);
    }
}

}  // namespace
}  // namespace parlen::audio
