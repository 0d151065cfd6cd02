// The parlen process under a stand-in for systemd: its own notification socket (a Unix datagram
// socket, as systemd passes in NOTIFY_SOCKET) and the watchdog variables systemd sets. The
// process reports READY=1 once started, pets the watchdog while it runs, keeps STATUS= current
// with the backend link (the local backend on loopback) and reports STOPPING=1 on SIGTERM.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud_backend.h"
#include "support/process.h"
#include "support/wait.h"

using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct Notification {
    pid_t sender = 0;
    Clock::time_point received;
    std::vector<std::string> lines;

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::optional<std::string> status() const {
        for (const std::string& line : lines) {
            if (line.rfind("STATUS=", 0) == 0) {
                return line.substr(7);
            }
        }
        return std::nullopt;
    }
};

// The receiving end of sd_notify: what systemd binds at NOTIFY_SOCKET. Every datagram comes with
// the sender's credentials, as systemd checks them.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof(address.sun_path)) {
            throw std::runtime_error("socket path too long: " + path.string());
        }
        std::strcpy(address.sun_path, path.c_str());
        const int on = 1;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Receives until `until` holds for a new notification or the deadline passes; every
    // notification received is kept. True when `until` held.
    template <typename Predicate>
    bool receiveUntil(Predicate until, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd descriptor{fd_, POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            received_.push_back(receiveOne());
            if (until(received_.back())) {
                return true;
            }
        }
    }

    // Takes in what has arrived so far, without waiting.
    void drain() {
        pollfd descriptor{fd_, POLLIN, 0};
        while (::poll(&descriptor, 1, 0) > 0) {
            received_.push_back(receiveOne());
        }
    }

    const std::vector<Notification>& received() const { return received_; }
    // For failure messages: every notification so far, one per line.
    std::string describe() const {
        std::string text;
        for (const Notification& notification : received_) {
            for (const std::string& line : notification.lines) {
                text += line + " ";
            }
            text += "\n";
        }
        return text;
    }

private:
    Notification receiveOne() {
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec data{text, sizeof(text)};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t length = ::recvmsg(fd_, &message, 0);
        Notification notification;
        notification.received = Clock::now();
        if (length < 0) {
            return notification;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
                notification.sender = credentials.pid;
            }
        }
        std::stringstream lines(std::string(text, static_cast<size_t>(length)));
        for (std::string line; std::getline(lines, line);) {
            notification.lines.push_back(line);
        }
        return notification;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<Notification> received_;
};

class ServiceNotify : public ::testing::Test {
protected:
    TempDir root{"parlen_notify"};
    std::filesystem::path bin = root.path() / "bin";

    void SetUp() override {
        ASSERT_NE(std::getenv("PARLEN_EXECUTABLE"), nullptr);
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(root.path() / "config");
    }

    // A configuration with the backend at url (none when empty), monitoring off.
    std::string writeConfig(const std::string& url) {
        std::ofstream config(root.path() / "config" / "test.yaml");
        config << "logging:\n  console: true\nmonitoring:\n  enabled: false\n";
        if (!url.empty()) {
            config << "network:\n  websocket:\n    url: \"" << url << "\"\n";
        }
        return "../config/test.yaml";
    }

    std::unique_ptr<ChildProcess> start(const std::string& config, std::map<std::string, std::string> environment) {
        // No board on this path: the detector idles and the service keeps running.
        environment["OMBRIX_DEVICE"] = (root.path() / "no-board").string();
        return std::make_unique<ChildProcess>(std::vector<std::string>{std::getenv("PARLEN_EXECUTABLE"), config},
                                              bin, environment);
    }

    std::string log() const { return readText(root.path() / "logs" / "parlen.log"); }
};

std::vector<Clock::time_point> watchdogPets(const std::vector<Notification>& received) {
    std::vector<Clock::time_point> pets;
    for (const Notification& notification : received) {
        if (notification.has("WATCHDOG=1")) {
            pets.push_back(notification.received);
        }
    }
    return pets;
}

}  // namespace

// Every notification from start to stop, with and without a watchdog asked for. Once ready the
// service runs for three seconds before SIGTERM: four beats with a watchdog of 1.5 s.
TEST_F(ServiceNotify, ReportsReadinessWatchdogStatusAndStop) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> watchdog_environment;
        bool pets;
        std::string log_line;  // expected in the log; empty: none
    };
    const std::vector<Case> cases = {
        {"watchdog of 1.5 s", {{"WATCHDOG_USEC", "1500000"}}, true, ""},
        {"no watchdog", {}, false, ""},
        // systemd names the main process; a watchdog meant for another process is not this one's.
        {"watchdog for another process", {{"WATCHDOG_USEC", "1500000"}, {"WATCHDOG_PID", "1"}}, false, ""},
        {"unreadable watchdog time", {{"WATCHDOG_USEC", "soon"}}, false,
         "[Service] Ignoring the watchdog settings of the environment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "logs");
        NotifySocket socket(root.path() / ("notify-" + std::to_string(&c - cases.data())));
        auto environment = c.watchdog_environment;
        environment["NOTIFY_SOCKET"] = socket.path().string();
        auto parlen = start(writeConfig(""), environment);

        ASSERT_TRUE(socket.receiveUntil([](const Notification& n) { return n.has("READY=1"); }, Clock::now() + 60s))
            << parlen->out() << parlen->err();
        const Notification ready = socket.received().back();
        // No sound card here: the microphone is away, which does not hold READY=1 back; the
        // status says so as soon as the first attempt has failed.
        EXPECT_EQ(ready.status().value_or("").rfind("Dialog IDLE; backend disconnected; board disconnected", 0), 0u)
            << ready.status().value_or("");
        EXPECT_NE(parlen->out().find("Parlen started successfully"), std::string::npos) << "READY=1 before start-up ended";

        const auto signal_at = ready.received + 3s;
        socket.receiveUntil([](const Notification&) { return false; }, signal_at);
        parlen->signal(SIGTERM);
        ASSERT_TRUE(socket.receiveUntil([](const Notification& n) { return n.has("STOPPING=1"); }, Clock::now() + 30s))
            << parlen->out() << parlen->err();
        EXPECT_EQ(socket.received().back().status(), "Stopping on signal 15");
        bool microphone_down = false;
        for (const Notification& notification : socket.received()) {
            microphone_down = microphone_down ||
                              notification.status().value_or("").find("; microphone down since ") != std::string::npos;
        }
        EXPECT_TRUE(microphone_down) << socket.describe();
        EXPECT_EQ(parlen->wait(30s), 15) << parlen->out() << parlen->err();
        // A beat may still pet the watchdog until the dialog's executor has ended, but the stop's
        // status stays the last one.
        const size_t stop_index = socket.received().size() - 1;
        socket.drain();
        for (size_t i = stop_index + 1; i < socket.received().size(); ++i) {
            EXPECT_FALSE(socket.received()[i].status().has_value()) << "STATUS= after STOPPING=1";
            EXPECT_FALSE(socket.received()[i].has("READY=1"));
        }

        for (const Notification& notification : socket.received()) {
            EXPECT_EQ(notification.sender, parlen->pid()) << "systemd only listens to the main process";
        }
        const auto pets = watchdogPets(socket.received());
        if (c.pets) {
            // Every 750 ms; a loaded two-core machine (or a sanitizer) may stretch that, but a gap
            // of a whole watchdog time would have had the service killed.
            const auto while_ready = std::count_if(pets.begin(), pets.end(), [&](Clock::time_point at) {
                return at > ready.received && at <= signal_at;
            });
            EXPECT_GE(while_ready, 3);
            for (size_t i = 1; i < pets.size(); ++i) {
                EXPECT_LT(pets[i] - pets[i - 1], 1500ms)
                    << "pet " << i << " of " << pets.size() << ", "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(pets[i] - ready.received).count()
                    << " ms after READY=1";
            }
        } else {
            EXPECT_TRUE(pets.empty()) << pets.size() << " pets";
        }
        if (!c.log_line.empty()) {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
        }
    }
}

// STATUS= follows the backend link while the service runs: connected once the client is in, and
// disconnected within a couple of beats after the backend went away.
TEST_F(ServiceNotify, StatusFollowsTheBackendLink) {
    parlen::sim::CloudBackend backend{parlen::sim::CloudBackendOptions{}};
    ASSERT_TRUE(backend.start());
    NotifySocket socket(root.path() / "notify");
    auto parlen = start(writeConfig(backend.url("/dialog")), {{"NOTIFY_SOCKET", socket.path().string()}});
    // What follows is the sound devices' part (no card here: the microphone is away).
    const auto status_is = [](const std::string& text) {
        return [text](const Notification& n) { return n.status().value_or("").rfind(text, 0) == 0; };
    };

    ASSERT_TRUE(socket.receiveUntil([](const Notification& n) { return n.has("READY=1"); }, Clock::now() + 60s))
        << parlen->out() << parlen->err();
    EXPECT_TRUE(status_is("Dialog IDLE; backend connected; board disconnected")(socket.received().back()))
        << socket.describe();

    backend.stop();
    // Beats come every second at most; the bound leaves room for the client to notice the close.
    EXPECT_TRUE(socket.receiveUntil(status_is("Dialog IDLE; backend disconnected; board disconnected"), Clock::now() + 10s))
        << socket.describe() << parlen->out() << parlen->err();

    parlen->signal(SIGTERM);
    EXPECT_TRUE(socket.receiveUntil([](const Notification& n) { return n.has("STOPPING=1"); }, Clock::now() + 30s));
    EXPECT_EQ(parlen->wait(30s), 15);
}

// A notification socket that is not there (systemd gone, a stale variable): the service starts
// and stops as by hand, with one warning in its log however often it tried.
TEST_F(ServiceNotify, UnreachableSocketLeavesTheServiceAsByHand) {
    auto parlen = start(writeConfig(""), {{"NOTIFY_SOCKET", (root.path() / "nobody-listens").string()},
                                          {"WATCHDOG_USEC", "200000"}});
    ASSERT_TRUE(waitUntil([&] { return parlen->out().find("Parlen started successfully") != std::string::npos; }, 60s))
        << parlen->out() << parlen->err();
    // Some beats of 100 ms, each a failed send.
    ASSERT_TRUE(waitUntil([&] { return log().find("[Service] Cannot notify systemd") != std::string::npos; }, 10s));
    parlen->signal(SIGTERM);
    EXPECT_EQ(parlen->wait(30s), 15) << parlen->out() << parlen->err();
    const std::string text = log();
    const auto first = text.find("[Service] Cannot notify systemd");
    EXPECT_EQ(text.find("[Service] Cannot notify systemd", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("Parlen shutdown complete"), std::string::npos) << text;
}

// A sound server that hangs: "default" is a device whose open never returns (ALSA's file plug-in
// reading a FIFO that nobody writes, as a stuck server's plug-in holds its caller). The service
// still gets ready, pets the watchdog until the capture thread has been stuck beyond its bound,
// then stops petting and says which thread is stuck; SIGTERM still ends it at once, with 15.
TEST_F(ServiceNotify, AHungSoundServerStopsTheWatchdogButNotTheShutdown) {
    const std::filesystem::path fifo = root.path() / "microphone.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path alsa_config = root.path() / "asound.conf";
    std::ofstream(alsa_config) << "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
                               << "  infile \"" << fifo.string() << "\"\n  format \"raw\"\n}\n";
    NotifySocket socket(root.path() / "notify");
    auto parlen = start(writeConfig(""), {{"NOTIFY_SOCKET", socket.path().string()},
                                          {"WATCHDOG_USEC", "1500000"},
                                          {"ALSA_CONFIG_PATH", alsa_config.string()}});

    ASSERT_TRUE(socket.receiveUntil([](const Notification& n) { return n.has("READY=1"); }, Clock::now() + 60s))
        << parlen->out() << parlen->err();
    const auto stuck = [](const Notification& n) {
        return n.status().value_or("").find("capture thread stuck in snd_pcm_open") != std::string::npos;
    };
    ASSERT_TRUE(socket.receiveUntil(stuck, Clock::now() + 60s)) << socket.describe() << parlen->out();
    const Clock::time_point stuck_at = socket.received().back().received;
    EXPECT_FALSE(socket.received().back().has("WATCHDOG=1"));
    // Beats go on every 750 ms, but without a pet: systemd would restart the service.
    socket.receiveUntil([](const Notification&) { return false; }, Clock::now() + 3s);
    for (const Notification& notification : socket.received()) {
        if (notification.received > stuck_at) {
            EXPECT_FALSE(notification.has("WATCHDOG=1")) << socket.describe();
        }
    }
    EXPECT_FALSE(watchdogPets(socket.received()).empty()) << "petted before the capture thread counted as stuck";

    const auto signalled = Clock::now();
    parlen->signal(SIGTERM);
    const int status = parlen->wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::printf("SIGTERM to exit with the capture thread stuck: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(status, 15) << parlen->out() << parlen->err();
    // A loaded machine's bound, several times the 500 ms the stop waits for the stuck thread;
    // bench_stop prints the tight figure.
    EXPECT_LT(took, EXIT_ON_SIGNAL_BOUND);
    const std::string text = log();
    EXPECT_NE(text.find("[Service] Not petting the watchdog: capture thread stuck in snd_pcm_open"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[Audio] The capture thread is stuck in snd_pcm_open"), std::string::npos) << text;
    EXPECT_NE(text.find("Parlen shutdown complete"), std::string::npos) << text;
}
