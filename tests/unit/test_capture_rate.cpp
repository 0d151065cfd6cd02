// Capture from a device that offers only another rate than the service's: the PipeWire card's
// device "parlen_48k_only" (sim/sound/soundcard) grants 48 kHz to a program that asks for 16 kHz,
// as much microphone hardware does. The PulseAudio card has no such device (its ALSA plugin takes
// every rate), so there the test is skipped; scripts/test runs it on the PipeWire card.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "audio/capture_module.h"
#include "sound/conversion_figures.h"
#include "support/process.h"
#include "support/wait.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr uint32_t RATE = 16000;
constexpr uint32_t FRAMES_PER_PACKET = 960;

TEST(CaptureAtAGrantedRate, A48kHzOnlyDeviceDeliversPacketsAtTheServiceRate) {
    if (std::getenv("PIPEWIRE_RUNTIME_DIR") == nullptr) {
        GTEST_SKIP() << "only the PipeWire card has a device that offers 48 kHz alone";
    }
    test::TempDir dir("parlen_capture_rate");
    const std::vector<int16_t> tone = sim::roundedTone(1000, RATE, 2 * RATE, 8000);
    const std::filesystem::path raw = dir.path() / "tone.raw";
    {
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    }

    std::mutex mutex;
    std::vector<common::AudioPacket> packets;
    AudioCaptureModule capture("parlen_48k_only", RATE, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback([&](const common::AudioPacket& packet) {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(packet);
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    };
    // The capture thread opens the device and says so before its first packet.
    CaptureStdout();
    const bool started = capture.start();
    const bool delivered = started && test::waitUntil([&] { return count() > 0; }, 5000ms);
    const std::string said = GetCapturedStdout();
    ASSERT_TRUE(started);
    ASSERT_TRUE(delivered) << "no packet from the microphone";
    EXPECT_EQ(said, "[Audio Capture] parlen_48k_only records at 48000 Hz, not 16000 Hz: converting to 16000 Hz\n");

    ASSERT_TRUE(sim::runProgram({"pacat", "--device=parlen_mic", "--rate=16000", "--channels=1", "--format=s16le",
                                 "--raw", raw.string()}));
    const size_t packets_needed = count() + tone.size() / FRAMES_PER_PACKET + 5;
    ASSERT_TRUE(test::waitUntil([&] { return count() >= packets_needed; }, 10000ms));
    capture.stop();

    std::vector<int16_t> samples;
    for (const common::AudioPacket& packet : packets) {
        ASSERT_EQ(packet.data.size(), FRAMES_PER_PACKET * 2);
        ASSERT_EQ(packet.sample_rate, RATE);
        const size_t old_size = samples.size();
        samples.resize(old_size + FRAMES_PER_PACKET);
        std::memcpy(samples.data() + old_size, packet.data.data(), packet.data.size());
    }
    // 60 ms of audio per packet, not 20 ms of 48 kHz audio labelled as 60 ms of 16 kHz.
    const double spacing = static_cast<double>(packets.back().timestamp - packets.front().timestamp) /
                           static_cast<double>(packets.size() - 1);
    EXPECT_GT(spacing, 40.0);
    EXPECT_LT(spacing, 80.0);
    // The tone is heard at its own pitch (read at 16 kHz, 48 kHz audio would sound at 333 Hz), and
    // pure over a quarter of a second that spans packet boundaries: the conversion runs on across
    // packets. The best of many windows, as PipeWire may now and then drop a few milliseconds.
    double best = 0.0;
    for (size_t from = 0; from + RATE / 4 <= samples.size(); from += RATE / 40) {
        best = std::max(best, sim::toneLevel(samples.data() + from, RATE / 4, 1000, RATE).share());
    }
    EXPECT_GT(best, 0.999) << "share of the 1 kHz tone in the best quarter second";
}

}  // namespace
}  // namespace parlen::audio
