#include "audio/capture_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sound/sound_server.h"
#include "support/process.h"
#include "support/wait.h"
#include "unit/test_audio_support.h"

namespace parlen::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// At 16 kHz this is 960 / 16000 = 60 ms of sound per packet, the unit behind the waiting times
// below.
constexpr uint32_t FRAMES_PER_PACKET = 960;

// Gathers what the capture thread delivers through the callback.
class PacketLog {
public:
    common::IAudioCapture::AudioCallback callback() {
        return [this](const common::AudioPacket& packet) {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.push_back(packet);
        };
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_.size();
    }

    // Returns a copy, so a test can walk through it without holding up the capture thread.
    std::vector<common::AudioPacket> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<common::AudioPacket> packets_;
};

// Suspends the virtual card's microphone sink while alive. Its monitor, which capture reads, then
// delivers nothing and reports no error, the way a suspended sound server stalls a device.
class SuspendedMicrophone {
public:
    // When pactl fails, suspended_ stays false and nothing is resumed later; tests check
    // suspended() before relying on the stall.
    SuspendedMicrophone() : suspended_(sim::runProgram({"pactl", "suspend-sink", "parlen_mic", "1"})) {}
    ~SuspendedMicrophone() { resume(); }
    SuspendedMicrophone(const SuspendedMicrophone&) = delete;
    SuspendedMicrophone& operator=(const SuspendedMicrophone&) = delete;

    bool suspended() const { return suspended_; }
    // Resumes at most once, so a test may call it early and the destructor then does nothing.
    void resume() {
        if (suspended_) {
            sim::runProgram({"pactl", "suspend-sink", "parlen_mic", "0"});
            suspended_ = false;
        }
    }

private:
    bool suspended_;
};

// True once no packet has arrived for `quiet`, within `timeout`.
bool waitForStall(const PacketLog& log, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    size_t seen = log.size();
    auto last_change = std::chrono::steady_clock::now();
    return test::waitUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            // Each arrival restarts the quiet period. With quiet at 500 ms and a packet every 60
            // ms, the condition holds only after about eight packets in a row have failed to come.
            if (log.size() != seen) {
                seen = log.size();
                last_change = now;
            }
            return now - last_change >= quiet;
        },
        timeout, 10ms);
}

std::vector<int16_t> samplesOf(const std::vector<common::AudioPacket>& packets) {
    std::vector<int16_t> samples;
    for (const common::AudioPacket& packet : packets) {
        const size_t old_size = samples.size();
        // A packet holds bytes and a sample takes two: 1920 bytes add 960 samples. The old size is
        // kept because the copy starts there.
        samples.resize(old_size + packet.data.size() / 2);
        std::memcpy(samples.data() + old_size, packet.data.data(), packet.data.size());
    }
    return samples;
}

TEST(AudioCaptureModule, SpeechPlayedIntoTheMicrophoneArrivesInNumberedPackets) {
    test::TempDir dir("parlen_capture");
    const test::Speech speech = test::makeSpeech(dir.path(), "speech", "Hello robot, please come here.", 16000, 1);
    ASSERT_FALSE(speech.samples.empty());

    PacketLog log;
    AudioCaptureModule capture("default", 16000, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback(log.callback());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() > 0; }, 5000ms)) << "no packet from the microphone";

    // pacat passes raw samples through untouched; paplay may convert them on the way.
    ASSERT_TRUE(sim::runProgram({"pacat", "--device=parlen_mic", "--rate=16000", "--channels=1", "--format=s16le",
                                 "--raw", speech.raw.string()}));
    const size_t packets_needed = log.size() + speech.samples.size() / FRAMES_PER_PACKET + 5;
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= packets_needed; }, 10000ms));
    capture.stop();
    EXPECT_FALSE(capture.isCapturing());

    const std::vector<common::AudioPacket> packets = log.packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].sequence, i);
        ASSERT_EQ(packets[i].data.size(), FRAMES_PER_PACKET * 2);
        ASSERT_EQ(packets[i].sample_rate, 16000U);
        ASSERT_EQ(packets[i].channels, 1U);
        if (i > 0) {
            ASSERT_GE(packets[i].timestamp, packets[i - 1].timestamp);
        }
    }
    // Packets are stamped as they are read; over many of them the spacing is the packet time (60 ms),
    // within half to twice it, which a loaded machine's late reads keep and a stamp in another unit
    // or from another clock does not.
    const double spacing = static_cast<double>(packets.back().timestamp - packets.front().timestamp) /
                           static_cast<double>(packets.size() - 1);
    EXPECT_GT(spacing, 30.0);
    EXPECT_LT(spacing, 120.0);
    const uint64_t now = common::nowMs();
    EXPECT_LE(packets.back().timestamp, now);
    EXPECT_GT(packets.back().timestamp, now - 5000);

    // The microphone sink runs at the service's format, so the speech arrives sample for sample.
    EXPECT_TRUE(test::containsUnchanged(samplesOf(packets), 0, speech.samples));
}

TEST(AudioCaptureModule, StartsOnceStopsTwiceAndContinuesTheSequenceAfterARestart) {
    PacketLog log;
    AudioCaptureModule capture("default", 16000, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback(log.callback());
    ASSERT_TRUE(capture.start());
    EXPECT_FALSE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= 2; }, 5000ms));
    EXPECT_TRUE(capture.isCapturing());
    capture.stop();
    capture.stop();
    EXPECT_FALSE(capture.isCapturing());

    const size_t before_restart = log.size();
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() > before_restart; }, 5000ms));
    capture.stop();
    EXPECT_EQ(log.packets()[before_restart].sequence, before_restart);
}

TEST(AudioCaptureModule, AStalledDeviceNeitherEndsCaptureNorHoldsUpStop) {
    PacketLog log;
    AudioCaptureModule capture("default", 16000, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback(log.callback());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() > 0; }, 5000ms)) << "no packet from the microphone";

    {
        SuspendedMicrophone microphone;
        ASSERT_TRUE(microphone.suspended()) << "pactl suspend-sink failed";
        ASSERT_TRUE(waitForStall(log, 500ms, 5000ms));
    }
    // Waiting in vain was no error: the same capture run delivers again once the device does.
    const size_t before_resume = log.size();
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= before_resume + 3; }, 10000ms));
    EXPECT_TRUE(capture.isCapturing());

    SuspendedMicrophone microphone;
    ASSERT_TRUE(microphone.suspended());
    ASSERT_TRUE(waitForStall(log, 300ms, 5000ms));
    auto stopping = std::async(std::launch::async, [&] {
        const auto begin = std::chrono::steady_clock::now();
        capture.stop();
        return std::chrono::steady_clock::now() - begin;
    });
    if (stopping.wait_for(3000ms) != std::future_status::ready) {
        microphone.resume();  // lets a read blocked on the device return, so the test can end
        stopping.wait();
        FAIL() << "stop() waited for the stalled device";
    }
    // The service's own waits are 50 ms at a time; the bound is twenty of them, for a loaded
    // machine under a sanitizer.
    EXPECT_LT(stopping.get(), 1000ms);
    EXPECT_FALSE(capture.isCapturing());
}

// A microphone that delivered and then delivers nothing, and reports no error, for two seconds (a
// suspended sink): the device counts as away once, is closed and opened again, and once it
// delivers again capture goes on, numbering on, the gap in the time stamps.
TEST(AudioCaptureModule, AStalledMicrophoneIsReopenedAfterTwoSilentSeconds) {
    PacketLog log;
    AudioCaptureModule capture("default", 16000, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback(log.callback());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= 3; }, 10000ms)) << "no packet from the microphone";
    ASSERT_EQ(capture.deviceHealth().losses, 0U);

    size_t before = 0;
    {
        SuspendedMicrophone microphone;
        ASSERT_TRUE(microphone.suspended()) << "pactl suspend-sink failed";
        ASSERT_TRUE(test::waitUntil([&] { return capture.deviceHealth().down_since_ms != 0; }, 10000ms))
            << "two silent seconds did not count as the microphone away";
        EXPECT_FALSE(capture.isCapturing());
        // A while away, opened again (reopening a suspended sink's monitor brings nothing either).
        ASSERT_TRUE(waitForStall(log, 1000ms, 5000ms));
        before = log.size();
    }
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= before + 3; }, 20000ms)) << "capture did not come back";
    EXPECT_TRUE(capture.isCapturing());
    const common::DeviceHealth health = capture.deviceHealth();
    EXPECT_EQ(health.down_since_ms, 0U);
    EXPECT_EQ(health.losses, 1U) << "one loss, however many attempts it took";

    const std::vector<common::AudioPacket> packets = log.packets();
    for (size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].sequence, packets[i - 1].sequence + 1) << "at " << i;
    }
    EXPECT_GE(packets[before].timestamp - packets[before - 1].timestamp, 2000U);
    capture.stop();
}

// The sound server goes away for a while (a crash, a package upgrade) and comes back: capture
// notices, says the microphone is down, and delivers again once the server is back, numbering on.
TEST(AudioCaptureModule, CaptureComesBackAfterTheSoundServerRestarts) {
    PacketLog log;
    AudioCaptureModule capture("default", 16000, 1, FRAMES_PER_PACKET);
    capture.setAudioCallback(log.callback());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= 3; }, 10000ms)) << "no packet from the microphone";

    ASSERT_TRUE(sim::stopSoundServer());
    const bool noticed = test::waitUntil(
        [&] { return !capture.isCapturing() && capture.deviceHealth().down_since_ms != 0; }, 10000ms);
    // Away for a while: no packet for two seconds.
    const bool quiet = waitForStall(log, 2000ms, 10000ms);
    const size_t before = log.size();
    ASSERT_TRUE(sim::startSoundServer()) << "the card did not come back; later tests would fail";
    ASSERT_TRUE(noticed) << "capture did not notice the server's end";
    ASSERT_TRUE(quiet);
    const auto back_at = std::chrono::steady_clock::now();

    ASSERT_TRUE(test::waitUntil([&] { return log.size() >= before + 3; }, 20000ms)) << "capture did not come back";
    const auto resumed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - back_at);
    std::printf("capture resumed %lld ms after the server's return\n", static_cast<long long>(resumed_after.count()));
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_EQ(capture.deviceHealth().down_since_ms, 0U);

    const std::vector<common::AudioPacket> packets = log.packets();
    for (size_t i = 1; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i].sequence, packets[i - 1].sequence + 1) << "at " << i;
    }
    // The gap shows in the time stamps: at least the two quiet seconds.
    EXPECT_GE(packets[before].timestamp - packets[before - 1].timestamp, 2000U);
    capture.stop();
}

// A driver call that never returns (a stuck sound server holds its plug-in's caller): stop()
// returns within its bound all the same, the thread stuck in the call is left behind, and it hands
// nothing over afterwards, so the module and the callback's owner may go.
TEST(AudioCaptureModule, AStuckDriverCallHoldsUpNeitherStartNorStop) {
    const char* const call = "snd_pcm_open";
    test::TempDir dir("parlen_capture_stuck");
    test::StuckAlsaDevice device(dir.path());
    auto log = std::make_unique<PacketLog>();
    auto capture = std::make_unique<AudioCaptureModule>(test::StuckAlsaDevice::NAME, 16000, 1, FRAMES_PER_PACKET);
    capture->setAudioCallback(log->callback());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->start());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms) << "start() waited for the device";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const common::DeviceHealth health = capture->deviceHealth();
            return health.call != nullptr && std::string(health.call) == call && health.call_ms >= 300;
        },
        10000ms))
        << "the thread is not stuck in " << call;
    EXPECT_FALSE(capture->isCapturing());

    const size_t left_behind = DeviceThread::abandonedThreads();
    begin = std::chrono::steady_clock::now();
    capture->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    std::printf("stop() with the capture thread stuck in %s took %lld ms\n", call,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(DeviceThread::abandonedThreads(), left_behind + 1);
    EXPECT_FALSE(capture->isCapturing());
    EXPECT_EQ(log->size(), 0U);
    capture.reset();
    log.reset();
}

// The device is opened on the capture thread, so start() itself cannot fail on it: the failure is
// said once (standard error), the module reports the microphone down and not capturing, tries
// again in the background, and stops at once.
TEST(AudioCaptureModule, ADeviceThatCannotBeSetUpIsSaidOnceAndTriedAgain) {
    struct Case {
        const char* device;
        uint8_t channels;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"parlen_no_such_device", 1, "Cannot open audio device parlen_no_such_device: "},
        {"default", 0, "Cannot set channel count: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AudioCaptureModule capture(c.device, 16000, c.channels, FRAMES_PER_PACKET);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(capture.start());
        ASSERT_TRUE(test::waitUntil([&] { return capture.deviceHealth().down_since_ms != 0; }, 10000ms));
        // Two more attempts, 0.5 s and 1 s later, must pass before the lines are counted.
        std::this_thread::sleep_for(2000ms);
        EXPECT_FALSE(capture.isCapturing());
        const auto begin = std::chrono::steady_clock::now();
        capture.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(errors, HasSubstr(c.line));
        EXPECT_EQ(errors.find(c.line), errors.rfind(c.line)) << "said more than once:\n" << errors;
        EXPECT_EQ(capture.deviceHealth().down_since_ms, 0U) << "a stopped module has no device to miss";
    }
}

}  // namespace
}  // namespace parlen::audio
