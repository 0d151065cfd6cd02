// parlen-cloud: the local dialog backend as a program. Prints "listening: <url>" as its first
// line, then one line per event; takes commands on standard input (README.md). Runs until
// "quit", SIGINT or SIGTERM; the end of standard input does not stop it.

#include "backend_commands.h"
#include "cloud_backend.h"
#include "console_reporter.h"
#include "scenario_player.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

// The only state shared with the signal handler; volatile sig_atomic_t is a type a handler may
// write.
volatile std::sig_atomic_t stop_signal = 0;

void onStopSignal(int signal_number) {
    stop_signal = signal_number;
}

void usage(std::ostream& out) {
    out << "usage: parlen-cloud [--port N] [--tls-cert FILE --tls-key FILE] [--token TOKEN] [--record FILE]\n"
           "                    [--scenario FILE] [--audio-dir DIR] [--silent] [--handshake-delay MS] [--no-hello]\n"
           "The token may also come from the environment variable PARLEN_CLOUD_TOKEN.\n\n"
        << parlen::sim::BackendCommands::help();
}

struct ProgramOptions {
    parlen::sim::CloudBackendOptions backend;
    std::string scenario_path;
    std::string audio_dir;
};

// Gives nothing when the usage should be shown. std::stoi throws on a value that is not a number,
// and main treats that the same way.
std::optional<ProgramOptions> parseArguments(int argc, char** argv) {
    ProgramOptions options;
    // Read before the arguments, so that --token replaces the value from the environment.
    if (const char* token = std::getenv("PARLEN_CLOUD_TOKEN")) {
        options.backend.expected_token = token;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool has_value = i + 1 < argc;
        // Moves i on to the value, so the loop does not take it for an option. Call it once per
        // option, and only when has_value is true.
        auto value = [&]() { return std::string(argv[++i]); };
        if (name == "--silent") {
            options.backend.answer_pings = false;
        } else if (name == "--no-hello") {
            // Options without a value are tested above this line, so that they may stand last. A
            // last word that is anything else ends here.
            options.backend.auto_hello = false;
        } else if (!has_value) {
            return std::nullopt;
        } else if (name == "--port") {
            options.backend.port = static_cast<uint16_t>(std::stoi(value()));
        } else if (name == "--tls-cert") {
            options.backend.tls_cert_file = value();
        } else if (name == "--tls-key") {
            options.backend.tls_key_file = value();
        } else if (name == "--token") {
            options.backend.expected_token = value();
        } else if (name == "--record") {
            options.backend.record_path = value();
        } else if (name == "--scenario") {
            options.scenario_path = value();
        } else if (name == "--audio-dir") {
            options.audio_dir = value();
        } else if (name == "--handshake-delay") {
            options.backend.handshake_delay = std::chrono::milliseconds(std::stoi(value()));
        } else {
            return std::nullopt;
        }
    }
    // Certificate and key go together: both or neither.
    if (options.backend.tls_cert_file.empty() != options.backend.tls_key_file.empty()) {
        return std::nullopt;
    }
    return options;
}

// Reads whole lines from standard input without blocking, so that signals are noticed.
class LineReader {
public:
    // Waits up to timeout_ms; false once input has ended.
    bool poll(int timeout_ms) {
        // Sleeps for the timeout. After the end of input a poll of standard input would return at
        // once, and the main loop would spin.
        if (ended_) {
            ::poll(nullptr, 0, timeout_ms);
            return false;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A timeout and a poll interrupted by a signal both count as "nothing yet", so the caller
        // gets to check stop_signal.
        if (::poll(&input, 1, timeout_ms) <= 0) {
            return true;
        }
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero is the end of input; an error is treated alike.
        if (count <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    // Hands out one complete line without its ending. A part of a line stays in pending_ until a
    // later read brings the newline.
    std::optional<std::string> next() {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }

private:
    std::string pending_;
    bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace parlen::sim;
    std::optional<ProgramOptions> options;
    try {
        options = parseArguments(argc, argv);
    } catch (const std::exception&) {
        options.reset();
    }
    if (!options) {
        usage(std::cerr);
        return 2;
    }

    // Loaded before the backend starts, so a bad scenario ends the program with status 2 before
    // anything listens.
    std::optional<Scenario> scenario;
    if (!options->scenario_path.empty()) {
        std::string error;
        scenario = Scenario::load(options->scenario_path, options->audio_dir, error);
        if (!scenario) {
            std::cerr << "parlen-cloud: " << error << "\n";
            return 2;
        }
    }

    CloudBackend backend(options->backend);
    ConsoleReporter reporter(std::cout);
    // Added before start, so the first handshake is already reported.
    backend.addObserver(&reporter);
    std::unique_ptr<ScenarioPlayer> player;
    if (scenario) {
        // The callback holds a reference to reporter, which is declared earlier and therefore
        // destroyed after the player. Its say takes the reporter's lock, so scenario lines do not
        // mix with those of the network thread.
        player = std::make_unique<ScenarioPlayer>(backend, std::move(*scenario),
                                                  [&reporter](const std::string& line) { reporter.say(line); });
    }
    if (!backend.start()) {
        std::cerr << "parlen-cloud: cannot start\n";
        return 1;
    }
    std::cout << "listening: " << backend.url() << std::endl;
    if (player) {
        reporter.say("[scenario] " + options->scenario_path);
        player->start();
    }

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // Writing to a pipe or socket whose reader has gone then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    BackendCommands commands(backend, std::cout, options->audio_dir);
    LineReader input;
    bool running = true;
    while (running && stop_signal == 0) {
        // The limit of 200 ms also bounds how long a signal goes unnoticed if it lands between the
        // loop's check and the poll.
        input.poll(200);
        // One read can bring several lines. They are all run now, as the next poll would not
        // report text that was already read.
        while (auto line = input.next()) {
            if (!commands.run(*line)) {
                running = false;
                break;
            }
        }
        reporter.flushIdle();
    }

    if (player) {
        // The player stops first, while the backend it was given is still running.
        player->stop();
    }
    backend.stop();
    reporter.flushIdle();
    std::cout << "stopped" << std::endl;
    return 0;
}
