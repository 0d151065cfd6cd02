// The local dialog backend, driven by a real WebSocket client over loopback.

#include <gtest/gtest.h>

#include "audio/processor_module.h"
#include "clock.h"
#include "cloud_backend.h"
#include "common/config.h"
#include "mp3_chunker.h"
#include "test_network_support.h"
#include "scenario.h"
#include "scenario_player.h"
#include "sound/sound_files.h"
#include "support/process.h"
#include "support/wait.h"

#include "network/websocket_connection.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

using namespace parlen::sim;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;

// Exercises a dialog backend by connecting to it over loopback and comparing what the client
// receives with what the backend says it saw, both in memory and in its record file. The client's
// io_context runs only inside the client's own waits, so frames are noticed while a connect, send
// or read is in progress and its state needs no lock. The backend works concurrently with the
// test, so its state is polled with a deadline wherever the client cannot have proof that it is up
// to date. Two tests need no connection: they check how answers are cut and how scenario files are
// read. The last one runs the backend as a separate program, steered through a pipe.
struct Message {
    bool binary = false;
    std::string payload;
};

// A client made of the service's own connection: every operation runs on the test's own
// io_context, in the calling thread, with a deadline, so a silent server fails a test instead of
// hanging it. Plain ws:// only (TLS is met with the service's whole transport below).
class Client {
    using Connection = parlen::network::WebSocketConnection;
    using Frame = parlen::network::OutgoingFrame;

public:
    // How the link ended: the peer's close code and reason, or 1006 when it ended without a
    // close frame.
    struct End {
        uint16_t code = 0;
        std::string reason;
    };

    // Ends the link at once; what is still pending is destroyed with the io_context.
    ~Client() {
        // The connection exists only after connect(). The earlier waits may have left the
        // io_context stopped, so it is restarted, and one poll() runs whatever the abort made
        // ready without blocking. The handlers capture this, which is still whole here because
        // members are destroyed only after this body.
        if (connection_) {
            connection_->abort("test over");
            io_.restart();
            io_.poll();
        }
    }

    // The HTTP status of the answer to the upgrade: 101 when open, 0 when no answer came.
    int connect(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        parlen::network::WebSocketSettings settings;
        settings.url = "ws://127.0.0.1:" + std::to_string(port) + target;
        settings.extra_headers = headers;
        settings.handshake_timeout = 5s;
        Connection::Handlers handlers;
        // The handlers only store what happened; the waiting methods look at it afterwards. They
        // run inside runUntil(), in the thread of the test, so plain members are enough.
        handlers.opened = [this] { opened_ = true; };
        handlers.received = [this](bool binary, std::string payload, std::size_t) {
            received_.push_back(Message{binary, std::move(payload)});
        };
        handlers.pong = [this] { ++pongs_; };
        handlers.silent = [] {};
        handlers.closed = [this](uint16_t code, const std::string& reason) { end_ = End{code, reason}; };
        handlers.failed = [this](const std::string& reason) { failure_ = reason; };
        handlers.frame_released = [this](bool delivered) { released_ = delivered; };
        connection_ = std::make_shared<Connection>(io_, std::move(settings), std::move(handlers));
        connection_->run();
        // The wait ends on success or on a reported failure, whichever comes first, so a refusal
        // is known at once instead of after 5 s. opened_ is tested again because a failure also
        // ends the wait.
        if (runUntil([this] { return opened_ || failure_.has_value(); }, 5s) && opened_) {
            return 101;
        }
        // The connection reports a refused upgrade as "handshake declined: HTTP <status> <reason>".
        const std::string declined = "handshake declined: HTTP ";
        // rfind with position 0 matches only at the start of the text. atoi then reads the digits
        // and stops at the space: "handshake declined: HTTP 401 Unauthorized" gives 401.
        if (failure_ && failure_->rfind(declined, 0) == 0) {
            return std::atoi(failure_->c_str() + declined.size());
        }
        // Reached when the wait ran out, or when the link failed for a reason other than a
        // declined upgrade.
        return 0;
    }

    bool sendText(const std::string& text) { return send(Frame{Frame::Kind::TEXT, text, 0, true}); }

    bool sendBinary(const std::vector<uint8_t>& bytes) {
        return send(Frame{Frame::Kind::BINARY, std::string(bytes.begin(), bytes.end()), 0, true});
    }

    bool ping() { return send(Frame{Frame::Kind::PING, {}, 0, true}); }

    // The next message; none when the link has ended or nothing came within the timeout.
    std::optional<Message> read(std::chrono::milliseconds timeout = 5s) {
        // A message already queued ends the wait at once. The end of the link ends it too, but the
        // queue is looked at first, so messages that came before a close are still handed out one
        // by one; only then does read() return none. To tell an ended link from a timeout, callers
        // look at end().
        runUntil([this] { return !received_.empty() || end_.has_value(); }, timeout);
        if (received_.empty()) {
            return std::nullopt;
        }
        Message message = std::move(received_.front());
        received_.pop_front();
        return message;
    }

    // Reads until a text frame whose "type" is type arrives; binary frames on the way are kept.
    std::optional<Json> readType(const std::string& type, std::vector<Message>* skipped = nullptr) {
        // The default timeout starts anew for every message, so a steady flow of other frames can
        // keep this going longer than 5 s. It gives up when a single read() brings nothing.
        while (auto message = read()) {
            if (!message->binary) {
                // Parsing with exceptions switched off turns malformed text into a value that is
                // not an object, so such a frame counts as a mismatch rather than ending the test.
                auto json = Json::parse(message->payload, nullptr, false);
                if (json.is_object() && json.value("type", "") == type) {
                    return json;
                }
            }
            // Text frames of another type land here as well as binary ones. Tests that collect
            // audio this way therefore check the binary flag to show that no stray text came in
            // between.
            if (skipped != nullptr) {
                skipped->push_back(*message);
            }
        }
        return std::nullopt;
    }

    int pongs() const { return pongs_; }
    // Empty while the link is open, and when a wait ran out.
    const std::optional<End>& end() const { return end_; }

private:
    // Written (true) or dropped (false) within the deadline.
    bool send(Frame frame) {
        // Cleared before the frame is handed over; otherwise the result of the previous frame
        // would end the wait below immediately.
        released_.reset();
        connection_->send(std::move(frame));
        // False covers both a dropped frame and a wait that ran out. While this waits, incoming
        // messages are also handled and queued for read().
        return runUntil([this] { return released_.has_value(); }, 5s) && *released_;
    }

    // Runs the io_context one handler at a time and tests the condition between handlers, so it
    // stops as soon as the condition holds and leaves later work for the next call. A condition
    // that holds already returns without running anything.
    template <class Condition>
    bool runUntil(Condition done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_one_until() would then
            // return at once without doing anything. restart() clears that state and is harmless
            // when the context is not stopped.
            io_.restart();
            io_.run_one_until(deadline);
        }
        // Asked once more, so an event delivered by the very last handler counts even if the
        // deadline has just passed.
        return done();
    }

    // Declared before connection_, hence destroyed after it: the connection is built on this
    // context and must not outlive it as a member.
    boost::asio::io_context io_;
    std::shared_ptr<Connection> connection_;
    bool opened_ = false;
    std::optional<std::string> failure_;
    std::optional<End> end_;
    // Empty while a sent frame is still under way, then true if it was delivered and false if it
    // was not.
    std::optional<bool> released_;
    std::deque<Message> received_;
    int pongs_ = 0;
};

// Opus packets as the service makes them: its own encoder with the default bit rate and
// complexity, 60 ms at 16 kHz mono.
class UplinkEncoder {
public:
    // Delegates so that the bit rate and the complexity can both be read from one default Config.
    // The temporary lives until the delegated constructor has finished.
    UplinkEncoder() : UplinkEncoder(parlen::common::Config{}) {}

    // amplitude 0: silence; otherwise a 440 Hz tone, which the backend hears as speech.
    std::vector<uint8_t> packet(int amplitude) {
        // 960 samples at 16 samples per millisecond are 60 ms, the length that the audio sums in
        // the tests below count with.
        std::vector<int16_t> pcm(960);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // phase_ runs on from packet to packet, through silent ones too, so successive packets
            // form one unbroken tone without a jump at the seam. The amplitude must stay within
            // the 16-bit range, as the cast does not limit it.
            pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(phase_++) / 16000));
        }
        std::vector<uint8_t> out;
        // A failed encoding yields an empty packet. Sent as it is, that would be an empty binary
        // frame, which the backend records as undecodable.
        if (!encoder_.encode(pcm, out)) {
            out.clear();
        }
        return out;
    }

private:
    explicit UplinkEncoder(const parlen::common::Config& defaults)
        : encoder_(16000, 1, defaults.getOpusBitrate(), defaults.getOpusComplexity()) {
        encoder_.initialize();
    }

    parlen::audio::AudioProcessorModule encoder_;
    long phase_ = 0;
};

// When the backend queued each text, by the message's "type".
class SentTexts : public BackendObserver {
public:
    void onSent(int, bool binary, const std::string& text, std::size_t) override {
        if (binary) {
            return;
        }
        // Parsed before the lock is taken, so the mutex is held only for the map. Text that is not
        // JSON, or has no string as its type, is passed over without an exception.
        const auto json = Json::parse(text, nullptr, false);
        std::lock_guard lock(mutex_);
        if (json.is_object() && json.contains("type") && json["type"].is_string()) {
            // emplace leaves an existing entry alone, which is what keeps the first time of a type
            // when more texts of that type follow.
            times_.emplace(json["type"].get<std::string>(), steadyClockUs());
        }
    }

    // Returns -1 for a type that was never sent. That is lower than a real time stamp, so a test
    // that expects a later time fails instead of passing by accident.
    int64_t firstTime(const std::string& type) const {
        std::lock_guard lock(mutex_);
        const auto it = times_.find(type);
        return it == times_.end() ? -1 : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int64_t> times_;  // the first of each type
};

// Without PARLEN_BINARY_DIR the path starts from the current directory. The file is not looked for
// here; the tests that depend on its content check that it is there and not empty.
std::string answerFile(const std::string& name) {
    const char* binary_dir = std::getenv("PARLEN_BINARY_DIR");
    return std::string(binary_dir != nullptr ? binary_dir : ".") + "/sim/cloud/audio/" + name;
}

}  // namespace

TEST(CloudBackend, RecordsTheHandshakeAndAnswersHello) {
    TempDir dir("cloud_backend");
    CloudBackendOptions options;
    options.record_path = (dir.path() / "record.jsonl").string();
    CloudBackend backend(options);
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.url("/dialog"), "ws://127.0.0.1:" + std::to_string(backend.port()) + "/dialog");

    Client client;
    // Taken before the connection exists, so it is a lower bound for the wall clock time the
    // backend stamps on the frame.
    const uint64_t before_ms = wallClockMs();
    // More header fields than a single write of the client's stream passes down at once.
    std::map<std::string, std::string> headers = {{"Authorization", "token-without-a-check"}};
    for (int i = 0; i < 24; ++i) {
        // Each filler has its own length and letter: number 0 is "a", number 23 is 24 times "x". A
        // header that was cut, lost or swapped with another would not match.
        headers["x-filler-" + std::to_string(i)] = std::string(static_cast<size_t>(i) + 1, 'a' + i % 26);
    }
    ASSERT_EQ(client.connect(backend.port(), "/dialog?device-id=robot-7&client-id=parlen", headers), 101);
    ASSERT_TRUE(client.sendText(R"({"type":"hello"})"));
    const auto reply = client.readType("hello");
    ASSERT_TRUE(reply.has_value());
    // dump() writes the members in alphabetical order, so this compares the content of the reply
    // and not the order in which the backend wrote it.
    EXPECT_EQ(reply->dump(), R"({"session_id":"connection-1","type":"hello"})");

    const auto handshakes = backend.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/dialog?device-id=robot-7&client-id=parlen");
    // The client sent "Authorization"; the backend keeps header names in lower case, so lookups
    // must use that form.
    EXPECT_EQ(handshakes[0].headers.at("authorization"), "token-without-a-check");
    EXPECT_EQ(handshakes[0].headers.at("upgrade"), "websocket");
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(handshakes[0].headers.at("x-filler-" + std::to_string(i)),
                  std::string(static_cast<size_t>(i) + 1, 'a' + i % 26));
    }
    EXPECT_TRUE(handshakes[0].accepted);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_TRUE(backend.isClientConnected());

    const auto frames = backend.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(frames[0].text, R"({"type":"hello"})");
    EXPECT_EQ(frames[0].connection, 1);
    EXPECT_GE(frames[0].wall_ms, before_ms);
    EXPECT_LE(frames[0].wall_ms, wallClockMs());

    // The record file: the handshake (without the token's value), the opening, the frame.
    const auto lines = readLines(dir.path() / "record.jsonl");
    // Only three lines, because the backend's own reply is not recorded. Reading the file without
    // a wait relies on the hello being recorded before it is answered, and the reply has already
    // arrived.
    ASSERT_EQ(lines.size(), 3u);
    const auto handshake = Json::parse(lines[0]);
    EXPECT_EQ(handshake["kind"], "handshake");
    EXPECT_EQ(handshake["target"], "/dialog?device-id=robot-7&client-id=parlen");
    // The whole line is searched rather than one header, so the token may not turn up under
    // another member either.
    EXPECT_EQ(lines[0].find("token-without-a-check"), std::string::npos);
    EXPECT_EQ(Json::parse(lines[1])["kind"], "opened");
    EXPECT_EQ(Json::parse(lines[2])["text"], R"({"type":"hello"})");
}

TEST(CloudBackend, RefusesAWrongOrMissingTokenWith401) {
    CloudBackendOptions options;
    options.expected_token = "Bearer s3cret";
    CloudBackend backend(options);
    ASSERT_TRUE(backend.start());

    EXPECT_EQ(Client().connect(backend.port(), "/"), 401);
    // The expected token is the full header value, scheme included: the bare secret without
    // "Bearer " is refused. The client is a temporary, so it is gone again at the end of this
    // statement.
    EXPECT_EQ(Client().connect(backend.port(), "/", {{"authorization", "s3cret"}}), 401);
    // Refused upgrades do not count as connections, although handshakes() lists them below.
    EXPECT_EQ(backend.connectionCount(), 0);
    EXPECT_FALSE(backend.isClientConnected());

    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/?device-id=d", {{"authorization", "Bearer s3cret"}}), 101);
    // The client can see the 101 before the backend has marked the connection as open, so this is
    // polled.
    ASSERT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 5s));
    const auto handshakes = backend.handshakes();
    // Attempts are kept in the order they came, accepted or not: one without a token, one with a
    // wrong token, one that matched.
    ASSERT_EQ(handshakes.size(), 3u);
    EXPECT_FALSE(handshakes[0].accepted);
    EXPECT_EQ(handshakes[0].headers.count("authorization"), 0u);
    EXPECT_FALSE(handshakes[1].accepted);
    EXPECT_TRUE(handshakes[2].accepted);
    EXPECT_EQ(backend.connectionCount(), 1);
}

TEST(CloudBackend, SlowHandshakeKeepsTheClientWaiting) {
    CloudBackendOptions options;
    // Well below the 5 s the client allows for a handshake; a delay beyond that would make
    // connect() return 0.
    options.handshake_delay = 400ms;
    CloudBackend backend(options);
    ASSERT_TRUE(backend.start());
    Client client;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);
    // Only a lower bound is checked, so a busy machine that takes longer does not fail the test.
    // The clock was started before the connection attempt and so includes the whole delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(CloudBackend, DecodesAndRecordsUplinkOpus) {
    TempDir dir("cloud_backend");
    CloudBackendOptions options;
    options.record_path = (dir.path() / "record.jsonl").string();
    CloudBackend backend(options);
    ASSERT_TRUE(backend.start());
    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);

    UplinkEncoder encoder;
    const auto first = encoder.packet(6000);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(client.sendBinary(first));
    ASSERT_TRUE(client.sendBinary(encoder.packet(0)));
    // A code-3 packet that announces no frames is not valid Opus.
    ASSERT_TRUE(client.sendBinary({0x03, 0x00}));
    // The empty frame also serves as the marker for the wait below: frames arrive in the order
    // sent, so once it is recorded the three before it are too.
    ASSERT_TRUE(client.sendBinary({}));

    ASSERT_TRUE(backend.waitForFrame([](const auto& frame) { return frame.binary && frame.data.empty(); }, 5s));
    const auto frames = backend.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, first);
    // The count is the decoded length: 60 ms at 16 kHz is 960 samples, for silence as for the
    // tone. Frames that cannot be decoded are kept as well, with -1 in its place.
    EXPECT_EQ(frames[0].opus_samples, 960);
    EXPECT_EQ(frames[1].opus_samples, 960);
    EXPECT_EQ(frames[2].opus_samples, -1);
    EXPECT_EQ(frames[3].opus_samples, -1);
    EXPECT_LE(frames[0].steady_us, frames[1].steady_us);

    const auto lines = readLines(dir.path() / "record.jsonl");
    ASSERT_EQ(lines.size(), 6u);  // handshake, opened, four frames
    const auto line = Json::parse(lines[2]);
    EXPECT_EQ(line["kind"], "binary");
    EXPECT_EQ(line["size"], first.size());
    EXPECT_EQ(line["opus_samples"], 960);
    EXPECT_EQ(Json::parse(lines[4])["opus_samples"], -1);

    // A waiter sees only what matches, whether recorded before or after it began waiting.
    backend.clearFrames();
    EXPECT_TRUE(backend.frames().empty());
    // Must run out: the binary frames sent above were cleared and may not satisfy a new waiter.
    // The short limit is the price paid in every run.
    EXPECT_FALSE(backend.waitForFrame([](const ReceivedFrame& frame) { return frame.binary; }, 50ms));
    ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
    EXPECT_TRUE(backend.waitForFrame([](const auto& frame) { return frame.text == R"({"type":"ping"})"; }, 5s));
}

TEST(CloudBackend, SendsAnAnswerAsTtsStartAndWholeMp3Frames) {
    const auto mp3 = readFileBytes(answerFile("answer_walk.mp3"));
    ASSERT_GT(mp3.size(), 3000u) << "the speech assets are built with the cloud_audio_assets target";
    CloudBackend backend(CloudBackendOptions{});
    ASSERT_TRUE(backend.start());
    EXPECT_FALSE(backend.sendText("{}")) << "nobody is connected yet";
    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);
    ASSERT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 5s));

    // 1000 is the greatest size of a piece in bytes. Pieces hold whole MP3 frames, so most may be
    // somewhat smaller, but none may be larger.
    ASSERT_TRUE(backend.sendMp3Answer(answerFile("answer_walk.mp3"), "dialog-9", 1000, "Okay, walking."));
    // The answer itself does not announce its end here, so the test sends a marker behind it.
    // Reading up to that second "tts" text then collects exactly the audio in between.
    ASSERT_TRUE(backend.sendText(R"({"type":"tts","state":"stop"})"));
    std::vector<Message> audio;
    const auto start = client.readType("tts");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->dump(), R"({"session_id":"dialog-9","state":"start","text":"Okay, walking.","type":"tts"})");
    ASSERT_TRUE(client.readType("tts", &audio).has_value());

    // More than 3000 bytes in pieces of at most 1000 need at least four. The check also keeps the
    // loop below from passing on an empty list.
    ASSERT_GE(audio.size(), 3u);
    std::vector<uint8_t> joined;
    for (const auto& piece : audio) {
        EXPECT_TRUE(piece.binary);
        EXPECT_LE(piece.payload.size(), 1000u);
        // Each piece begins with an MP3 frame header and is made of whole frames.
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.payload.data());
        std::size_t at = 0;
        while (at < piece.payload.size()) {
            // Steps from one frame header to the next by the computed frame length. A length of
            // zero has to end the test here, because the loop would never advance past it.
            const auto length = mp3FrameLength(bytes + at, piece.payload.size() - at);
            ASSERT_GT(length, 0u) << "no MP3 frame at byte " << at;
            at += length;
        }
        EXPECT_EQ(at, piece.payload.size());
        joined.insert(joined.end(), bytes, bytes + piece.payload.size());
    }
    // The joined pieces equal the file, so nothing was lost, repeated, added or put in another
    // order.
    EXPECT_EQ(joined, mp3);
}

// The cuts a streaming speech backend may make, each shown by what it must produce.
TEST(CloudBackend, CutsAnswersEveryWayAStreamingBackendMay) {
    const auto mp3 = readFileBytes(answerFile("answer_walk.mp3"));
    ASSERT_GT(mp3.size(), 3000u) << "the speech assets are built with the cloud_audio_assets target";
    auto cut = [&](const std::string& words) {
        std::string error;
        const auto chunking = Mp3Chunking::parse(words, error);
        EXPECT_TRUE(chunking.has_value()) << words << ": " << error;
        // The description is the same wording that was parsed, so it can be fed back in to get the
        // same cut.
        EXPECT_EQ(chunking->describe(), words);
        return cutMp3(mp3, *chunking);
    };
    // from leaves out leading pieces, which lets a tag that is not in the file be set aside before
    // comparing.
    auto joined = [](const std::vector<std::vector<uint8_t>>& pieces, std::size_t from = 0) {
        std::vector<uint8_t> all;
        for (std::size_t i = from; i < pieces.size(); ++i) {
            all.insert(all.end(), pieces[i].begin(), pieces[i].end());
        }
        return all;
    };
    auto isOneFrame = [](const std::vector<uint8_t>& piece) {
        return mp3FrameLength(piece.data(), piece.size()) == piece.size();
    };

    EXPECT_EQ(cutMp3(mp3, Mp3Chunking{}), splitMp3(mp3, 4096)) << "the default is unchanged";
    EXPECT_EQ(cut("packed 4096"), splitMp3(mp3, 4096));

    const auto frames = cut("frame");
    EXPECT_GT(frames.size(), 20u);
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), isOneFrame));
    EXPECT_EQ(joined(frames), mp3);

    const auto bytes = cut("bytes 417");
    // Adding 416 before dividing rounds up. For 1000 bytes, 1416 / 417 gives 3 pieces: 417, 417
    // and 166.
    EXPECT_EQ(bytes.size(), (mp3.size() + 416) / 417);
    // The last piece is left out because it holds the remainder and may be shorter.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end() - 1, [](const auto& piece) { return piece.size() == 417; }));
    EXPECT_EQ(joined(bytes), mp3);

    const auto random = cut("random 600 9");
    EXPECT_TRUE(std::all_of(random.begin(), random.end(),
                            [](const auto& piece) { return !piece.empty() && piece.size() <= 600; }));
    std::set<std::size_t> sizes;
    for (const auto& piece : random) {
        sizes.insert(piece.size());
    }
    // Lengths may repeat by chance, so only more than half of them have to differ. Pieces of one
    // fixed size would give at most two distinct lengths.
    EXPECT_GT(sizes.size(), random.size() / 2) << "the lengths vary";
    EXPECT_EQ(joined(random), mp3);
    EXPECT_EQ(cut("random 600 9"), random) << "a seed cuts the same way every time";
    EXPECT_NE(cut("random 600 10"), random);

    // lame writes no ID3 tag, so a small one is made and sent alone first.
    const auto tag_first = cut("frame first tag");
    ASSERT_GE(tag_first.size(), 2u);
    const auto& tag = tag_first[0];
    ASSERT_GE(tag.size(), 10u);
    EXPECT_EQ(std::string(tag.begin(), tag.begin() + 3), "ID3");
    // An ID3 header is 10 bytes, and its last four hold the length of the rest with 7 bits in each
    // byte. Bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the whole tag is 267 bytes.
    EXPECT_EQ(tag.size(), 10u + ((tag[6] << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9]));
    EXPECT_EQ(joined(tag_first, 1), mp3);

    // The first MP3 frame alone (lame's Xing/Info frame, where it wrote one; these answers have none).
    const auto info_first = cut("bytes 100 first info");
    ASSERT_GE(info_first.size(), 2u);
    EXPECT_TRUE(isOneFrame(info_first[0]));
    EXPECT_EQ(info_first[0].size(), mp3FrameLength(mp3.data(), mp3.size()));
    // Only the first piece follows the frame boundary; from the second on, the chosen cut of 100
    // bytes applies to what is left.
    EXPECT_EQ(info_first[1].size(), 100u);
    EXPECT_EQ(joined(info_first), mp3);

    // Covers a size that is missing, zero, negative or followed by a letter, a random cut without
    // its seed, an unknown word, a size where none belongs, and a "first" with no, a wrong or a
    // surplus word. A refusal must also explain itself in error.
    for (const std::string words : {"", "packed 0", "bytes", "bytes -3", "bytes 7x", "random 100", "slices 10",
                                    "frame 10", "frame first", "frame first audio", "bytes 10 first tag more"}) {
        std::string error;
        EXPECT_FALSE(Mp3Chunking::parse(words, error).has_value()) << words;
        EXPECT_FALSE(error.empty()) << words;
    }
}

// The cut chosen by the caller and by a scenario reaches the client as those pieces (the command
// is tried in ProgramIsDrivenFromStandardInput).
TEST(CloudBackend, SendsAnswersCutAsChosen) {
    const std::string path = answerFile("answer_walk.mp3");
    const auto mp3 = readFileBytes(path);
    ASSERT_FALSE(mp3.empty());
    CloudBackend backend(CloudBackendOptions{});
    ASSERT_TRUE(backend.start());
    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);
    ASSERT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 5s));
    auto received = [&] {
        // The "tts" start, then the pieces up to the end marker.
        std::vector<std::vector<uint8_t>> pieces;
        EXPECT_TRUE(client.readType("tts").has_value());
        std::vector<Message> audio;
        // The first "tts" text was the start; this reads to the second and gathers everything on
        // the way.
        const auto marker = client.readType("tts", &audio);
        EXPECT_TRUE(marker.has_value() && marker->value("state", "") == "stop");
        for (const auto& message : audio) {
            EXPECT_TRUE(message.binary);
            pieces.emplace_back(message.payload.begin(), message.payload.end());
        }
        return pieces;
    };
    std::string error;

    const auto chunking = Mp3Chunking::parse("random 700 5 first info", error);
    ASSERT_TRUE(chunking.has_value()) << error;
    ASSERT_TRUE(backend.sendMp3Answer(path, "dialog-1", *chunking));
    ASSERT_TRUE(backend.sendText(R"({"type":"tts","state":"stop"})"));
    EXPECT_EQ(received(), cutMp3(mp3, *chunking));

    // An end_marker_ms of 0 has the player send the stop marker itself, right after the last
    // piece, so unlike above no marker is sent from the test.
    auto scenario = Scenario::parse(R"({"turns":[{"after_audio_ms":0,"answer":")" + path +
                                        R"(","chunking":"frame","gap_ms":0,"end_marker_ms":0}]})",
                                    "/", "", error);
    ASSERT_TRUE(scenario.has_value()) << error;
    EXPECT_EQ(scenario->turns[0].chunking.describe(), "frame");
    ScenarioPlayer player(backend, *scenario);
    player.start();
    UplinkEncoder encoder;
    // One packet is enough to set off the turn, since it asks for 0 ms of audio. The player was
    // started before it is sent.
    ASSERT_TRUE(client.sendBinary(encoder.packet(0)));
    const auto pieces = received();
    // A limit of 1 byte is smaller than a frame, and frames are never split, so every piece is a
    // single frame, the same as the "frame" cut.
    EXPECT_EQ(pieces, splitMp3(mp3, 1));

    EXPECT_FALSE(Scenario::parse(R"({"turns":[{"chunking":"frame","frame_bytes":100}]})", "/", "", error));
    EXPECT_NE(error.find("not both"), std::string::npos) << error;
    EXPECT_FALSE(Scenario::parse(R"({"turns":[{"chunking":"bytes"}]})", "/", "", error));
    EXPECT_NE(error.find("\"chunking\""), std::string::npos) << error;
}

TEST(CloudBackend, AnswersPingsUntilToldToStaySilent) {
    CloudBackend backend(CloudBackendOptions{});
    ASSERT_TRUE(backend.start());
    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);

    // The pong to a ping is written before the answer to a hello sent after it.
    ASSERT_TRUE(client.ping());
    ASSERT_TRUE(client.sendText(R"({"type":"hello"})"));
    ASSERT_TRUE(client.readType("hello").has_value());
    EXPECT_EQ(client.pongs(), 1);

    backend.setAnswerPings(false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.ping());
    }
    // The hello acts as a barrier: a pong would be written before this answer, so its absence once
    // the answer is here shows that none was sent, without waiting for a timeout.
    ASSERT_TRUE(client.sendText(R"({"type":"hello"})"));
    ASSERT_TRUE(client.readType("hello").has_value()) << "frames after a swallowed pong still arrive intact";
    EXPECT_EQ(client.pongs(), 1);
    // One answered ping and three unanswered: the backend counts them all, whether or not it
    // replies.
    EXPECT_EQ(backend.pingsReceived(), 4);

    backend.setAnswerPings(true);
    ASSERT_TRUE(client.ping());
    ASSERT_TRUE(client.sendText(R"({"type":"hello"})"));
    ASSERT_TRUE(client.readType("hello").has_value());
    // Two and not five, as the three pongs held back earlier are not sent later.
    EXPECT_EQ(client.pongs(), 2);
}

TEST(CloudBackend, ClosesWithACodeOrDropsWithout) {
    CloudBackend backend(CloudBackendOptions{});
    ASSERT_TRUE(backend.start());

    Client first;
    ASSERT_EQ(first.connect(backend.port(), "/"), 101);
    ASSERT_TRUE(waitUntil([&] { return backend.isClientConnected(); }, 5s));
    ASSERT_TRUE(backend.sendText(R"({"type":"stt","text":"last words"})"));
    // Asked for directly after the text, without waiting for its delivery, so the text may still
    // be queued when the close is requested.
    backend.closeConnection(4001, "scenario over");
    const auto last = first.read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->payload, R"({"type":"stt","text":"last words"})") << "queued frames go before the close";
    EXPECT_FALSE(first.read().has_value());
    // read() also returns none on a timeout, so only end() proves that the link was really closed.
    ASSERT_TRUE(first.end().has_value()) << "ended, not timed out";
    EXPECT_EQ(first.end()->code, 4001);
    EXPECT_EQ(first.end()->reason, "scenario over");
    ASSERT_TRUE(waitUntil([&] { return !backend.isClientConnected(); }, 5s));

    Client second;
    ASSERT_EQ(second.connect(backend.port(), "/"), 101);
    // The count grows over the backend's life and does not fall when a link ends, so 2 makes sure
    // that it is the second link that is about to be dropped.
    ASSERT_TRUE(waitUntil([&] { return backend.connectionCount() == 2 && backend.isClientConnected(); }, 5s));
    backend.dropConnection();
    EXPECT_FALSE(second.read().has_value());
    ASSERT_TRUE(second.end().has_value()) << "ended, not timed out";
    EXPECT_EQ(second.end()->code, 1006) << "a dropped connection sends no close frame";
    EXPECT_TRUE(waitUntil([&] { return !backend.isClientConnected(); }, 5s));
}

TEST(CloudBackend, ServesTlsWithTheTestCertificates) {
    TempDir dir("cloud_certs");
    const std::string script = std::string(std::getenv("PARLEN_SOURCE_DIR")) + "/sim/cloud/make_test_certs.sh";
    // The script has to leave server.pem, server.key, ca.pem and other_ca.pem in the directory;
    // the rest of the test builds on them.
    ASSERT_EQ(std::system((script + " " + dir.path().string()).c_str()), 0);
    CloudBackendOptions options;
    options.tls_cert_file = (dir.path() / "server.pem").string();
    options.tls_key_file = (dir.path() / "server.key").string();
    CloudBackend backend(options);
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.url(), "wss://localhost:" + std::to_string(backend.port()) + "/");

    // The service's own transport is the client: trusting the test authority it opens, and its
    // greeting is answered over the encrypted link; trusting another, it is refused.
    const TlsAttempt trusted = attemptTls(backend.url(), (dir.path() / "ca.pem").string());
    EXPECT_TRUE(trusted.opened) << trusted.error;
    EXPECT_EQ(Json::parse(trusted.reply, nullptr, false).value("type", ""), "hello") << trusted.reply;

    const TlsAttempt refused = attemptTls(backend.url(), (dir.path() / "other_ca.pem").string());
    EXPECT_FALSE(refused.opened);
    EXPECT_NE(refused.error.find("server certificate refused"), std::string::npos) << refused.error;
    // The attempt that broke off in the TLS handshake never became a connection; only the trusting
    // client counts.
    EXPECT_EQ(backend.connectionCount(), 1);
}

TEST(CloudBackend, ScenarioAnswersAfterAudioAndAfterAPause) {
    TempDir dir("cloud_scenario");
    const std::string text = R"({
      "turns": [
        {"after_audio_ms": 300, "gap_ms": 5, "session_id": "dialog-1", "stt": ["hel", "hello"],
         "asr": "hello robot", "answer": ")" + answerFile("answer_hello.mp3") + R"(", "answer_text": "Hello."},
        {"name": "walk", "after_pause_ms": 240, "speech_level": 1000, "gap_ms": 5, "session_id": "dialog-1",
         "session_start": false, "control": {"value": "forward 2"}}
      ]})";
    std::string error;
    auto scenario = Scenario::parse(text, dir.path().string(), "", error);
    ASSERT_TRUE(scenario.has_value()) << error;

    SentTexts sent;  // outlives the backend it observes
    CloudBackend backend(CloudBackendOptions{});
    // Registered before the backend starts, so no text can be sent unobserved.
    backend.addObserver(&sent);
    ScenarioPlayer player(backend, std::move(*scenario));
    ASSERT_TRUE(backend.start());
    player.start();
    Client client;
    ASSERT_EQ(client.connect(backend.port(), "/"), 101);
    UplinkEncoder encoder;

    // Turn 1: 300 ms of audio, whatever it holds.
    for (int i = 0; i < 5; ++i) {
        // Five packets of 60 ms make exactly the 300 ms that the first turn asks for. They are
        // silent, which shows that this trigger does not depend on speech.
        ASSERT_TRUE(client.sendBinary(encoder.packet(0)));
    }
    std::vector<std::string> texts;
    int audio_frames = 0;
    // Collects texts up to the start of the answer. The emptiness test comes first because back()
    // needs an element, and a binary frame in this stretch would mean audio ahead of its
    // announcement.
    while (texts.empty() || Json::parse(texts.back()).value("type", "") != "tts") {
        auto message = client.read();
        ASSERT_TRUE(message.has_value()) << "turn 1 did not come";
        ASSERT_FALSE(message->binary);
        texts.push_back(message->payload);
    }
    const std::vector<std::string> expected = {
        R"({"type":"session_start","session_id":"dialog-1"})",
        R"({"type":"stt","session_id":"dialog-1","text":"hel"})",
        R"({"type":"stt","session_id":"dialog-1","text":"hello"})",
        R"({"type":"asr","session_id":"dialog-1","text":"hello robot"})",
        R"({"type":"tts","session_id":"dialog-1","state":"start","text":"Hello."})"};
    // The raw payloads are compared, so the order of the members counts here, unlike in checks
    // made with dump().
    EXPECT_EQ(texts, expected);
    // The turn names no cut, so the default of 4096 applies. It has no end marker either, so the
    // pieces are read by number and not up to a stop text.
    const auto pieces = splitMp3(readFileBytes(answerFile("answer_hello.mp3")), 4096).size();
    for (std::size_t i = 0; i < pieces; ++i) {
        auto message = client.read();
        ASSERT_TRUE(message.has_value());
        audio_frames += message->binary ? 1 : 0;
    }
    EXPECT_EQ(audio_frames, static_cast<int>(pieces));
    // The speech below belongs to the second turn, so it must not be sent while the first is still
    // being played.
    ASSERT_TRUE(waitUntil([&] { return player.turnsPlayed() == 1; }, 5s));

    // Turn 2 waits for a pause after speech: a long stretch of speech alone does not start it.
    for (int i = 0; i < 12; ++i) {
        // Twelve packets are 720 ms of a tone that peaks at 8000, far above the speech_level of
        // 1000.
        ASSERT_TRUE(client.sendBinary(encoder.packet(8000)));
    }
    for (int i = 0; i < 5; ++i) {
        // 300 ms of silence, more than the 240 ms pause asked for; four packets would reach it
        // exactly.
        ASSERT_TRUE(client.sendBinary(encoder.packet(0)));
    }
    const auto control = client.readType("control");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->dump(), R"({"session_id":"dialog-1","type":"control","value":{"value":"forward 2"}})");
    const auto frames = backend.frames();
    // Frame 17 has to exist for the next line: five packets of the first turn, twelve of speech
    // and the first quiet one. Further quiet packets need not be recorded yet.
    ASSERT_GE(frames.size(), 5u + 12u + 1u);
    const int64_t first_quiet_us = frames[5 + 12].steady_us;
    // Both times come from the backend's side, so delays in the client play no part. Had the turn
    // started during the speech, the control text would be older than the first quiet packet.
    EXPECT_GT(sent.firstTime("control"), first_quiet_us) << "the turn began before the pause";
    EXPECT_TRUE(waitUntil([&] { return player.finished(); }, 5s));
}

TEST(CloudBackend, ScenarioFilesAreCheckedWhenRead) {
    const std::string answer = R"("answer":")" + answerFile("answer_hello.mp3") + R"(")";
    struct Case {
        std::string turn;
        std::string refusal;  // part of the error; empty: the turn is read
        int end_marker_ms;    // when read
    };
    const std::vector<Case> cases = {
        {"{" + answer + "}", "", -1},
        {"{" + answer + R"(,"end_marker_ms":0})", "", 0},
        {"{" + answer + R"(,"end_marker_ms":1500})", "", 1500},
        {R"({"asr":"hi","end_marker_ms":0})", R"("end_marker_ms" needs an "answer")", 0},
        {"{" + answer + R"(,"end_marker_ms":-1})", R"("end_marker_ms" must be a whole number >= 0)", 0},
        {"{" + answer + R"(,"end_marker_ms":0.5})", R"("end_marker_ms" must be a whole number >= 0)", 0},
        {"{" + answer + R"(,"end_marker_ms":"100"})", R"("end_marker_ms" must be a whole number >= 0)", 0},
        // Would wrap to a negative number, which means "no marker".
        {"{" + answer + R"(,"end_marker_ms":3000000000})", R"("end_marker_ms" must be at most 2147483647)", 0},
        {R"({"after_audio_ms":100,"asr":"hi","answr":"x.mp3"})", R"(unknown member "answr")", 0},
        {R"({"answer":"no_such_answer.mp3"})", "no answer file /no_such_answer.mp3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turn);
        std::string error;
        // A second, valid turn: the error names the turn it is about.
        const auto scenario = Scenario::parse(R"({"turns":[{"asr":"first"},)" + c.turn + "]}", "/", "", error);
        if (c.refusal.empty()) {
            ASSERT_TRUE(scenario.has_value()) << error;
            ASSERT_EQ(scenario->turns.size(), 2u);
            // -1 stands for no end marker. The first turn never has one, so a value given for the
            // second must not spread to it.
            EXPECT_EQ(scenario->turns[0].end_marker_ms, -1);
            EXPECT_EQ(scenario->turns[1].end_marker_ms, c.end_marker_ms);
        } else {
            EXPECT_FALSE(scenario.has_value());
            // The whole message is compared, with the number of the turn counted from 1.
            EXPECT_EQ(error, "turn 2: " + c.refusal);
        }
    }
    std::string error;
    EXPECT_FALSE(Scenario::parse(R"({"turns":[]})", "/", "", error));
    EXPECT_EQ(error, R"(scenario: "turns" must be a non-empty list)");
}

TEST(CloudBackend, ProgramIsDrivenFromStandardInput) {
    TempDir dir("cloud_program");
    const auto commands = dir.path() / "commands";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    const std::string program = std::string(std::getenv("PARLEN_BINARY_DIR")) + "/sim/cloud/parlen-cloud";
    // The program path is passed as $0, so the shell needs no quoting of it, and exec replaces the
    // shell, so the exit status read later is the program's own. Both relative names resolve in
    // the temporary directory.
    ChildProcess cloud({"/bin/sh", "-c", "exec \"$0\" --record record.jsonl < commands", program}, dir.path(),
                       {{"PARLEN_CLOUD_TOKEN", "t0ken"}});
    // Opening the write end without blocking fails until the program has opened the read end.
    int input = -1;
    ASSERT_TRUE(waitUntil([&] { return (input = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s))
        << cloud.err();
    auto command = [&](const std::string& line) {
        const std::string text = line + "\n";
        // True means only that the line is in the pipe, not that the program has acted on it; the
        // effect has to be observed through the client, the output or the record.
        return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };

    uint16_t port = 0;
    // Waits for the line break and not just for some output, so that the port number cannot be
    // read half printed.
    ASSERT_TRUE(waitUntil([&] { return cloud.out().find('\n') != std::string::npos; }, 10s)) << cloud.err();
    const std::string first_line = cloud.out().substr(0, cloud.out().find('\n'));
    ASSERT_EQ(first_line.rfind("listening: ws://127.0.0.1:", 0), 0u) << first_line;
    port = static_cast<uint16_t>(std::stoi(first_line.substr(first_line.rfind(':') + 1)));
    EXPECT_EQ(first_line, "listening: ws://127.0.0.1:" + std::to_string(port) + "/");

    EXPECT_EQ(Client().connect(port, "/"), 401) << "the token comes from the environment";
    Client client;
    ASSERT_EQ(client.connect(port, "/?device-id=d", {{"authorization", "t0ken"}}), 101);
    ASSERT_TRUE(client.sendText(R"({"type":"hello"})"));
    ASSERT_TRUE(client.readType("hello").has_value());

    ASSERT_TRUE(command("session dialog-5"));
    // The value is the rest of the line, spaces included, and the session is the one set by the
    // command before.
    ASSERT_TRUE(command("control sit down"));
    ASSERT_TRUE(command("malformed pong"));
    auto message = client.read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, R"({"type":"session_start","session_id":"dialog-5"})");
    message = client.read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, R"({"type":"control","session_id":"dialog-5","value":"sit down"})");
    message = client.read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, R"({"type":"pong"})");

    // Answers are cut as the last good "chunking" command says.
    ASSERT_TRUE(command("chunking bytes 333 first tag"));
    // A refused size must leave the earlier choice in force, which the cut of the next answer
    // proves. Its error text is looked for in the output at the end.
    ASSERT_TRUE(command("chunking bytes 0"));
    ASSERT_TRUE(command("chunking"));
    ASSERT_TRUE(command("answer " + answerFile("answer_walk.mp3") + " dialog-6"));
    ASSERT_TRUE(command(R"(text {"type":"tts","state":"stop"})"));
    ASSERT_TRUE(client.readType("tts").has_value());
    std::vector<Message> audio;
    ASSERT_TRUE(client.readType("tts", &audio).has_value());
    std::string error;
    // The expected pieces are computed in this process with the same words. They include the small
    // tag that is made and sent ahead of the audio.
    const auto pieces = cutMp3(readFileBytes(answerFile("answer_walk.mp3")),
                               *Mp3Chunking::parse("bytes 333 first tag", error));
    ASSERT_EQ(audio.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(audio[i].payload, std::string(pieces[i].begin(), pieces[i].end())) << "piece " << i;
    }

    UplinkEncoder encoder;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.sendBinary(encoder.packet(0)));
    }
    auto binaryLines = [&] {
        int count = 0;
        for (const auto& line : readLines(dir.path() / "record.jsonl")) {
            count += line.find(R"("kind":"binary")") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    // The record is written by another process, so it is polled. Waiting for all three also keeps
    // the drop that follows from overtaking audio still on its way.
    ASSERT_TRUE(waitUntil([&] { return binaryLines() == 3; }, 5s));
    ASSERT_TRUE(command("drop"));
    EXPECT_FALSE(client.read().has_value());
    ASSERT_TRUE(command("quit"));
    // The write end of the pipe is still open here, so the program ends because of the command and
    // not because its input ran out.
    EXPECT_EQ(cloud.wait(10s), 0) << cloud.err();
    ::close(input);

    const std::string out = cloud.out();
    // The link is number 2 because the refused attempt took number 1. Three packets of 60 ms give
    // the 180 ms. The output is complete at this point, as the program has already exited.
    EXPECT_NE(out.find("#2 <- audio: 3 frames, 180 ms of audio"), std::string::npos) << out;
    EXPECT_NE(out.find("#2 closed: dropped by backend"), std::string::npos) << out;
    EXPECT_EQ(out.find("t0ken"), std::string::npos) << "the token is never printed";
    EXPECT_NE(out.find("chunking: \"bytes\": the size must be"), std::string::npos) << out;
    EXPECT_NE(out.find("chunking bytes 333 first tag\n"), std::string::npos) << out;
    const auto record = readLines(dir.path() / "record.jsonl");
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(Json::parse(record.back())["kind"], "closed");
}
