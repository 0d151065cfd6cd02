// parlen-soak: a long run of randomised dialogs with faults against one parlen process in the
// whole simulation. Needs the virtual sound card in the environment (scripts/soak starts it).
//
// usage: parlen-soak [--turns N] [--seed N] [--parlen PATH] [--work-dir DIR] [--uplink-limit-ms N] [--verbose]

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include "soak_driver.h"

namespace {

// Exit status 2 is shared with a run whose set-up failed; a run that started and then broke gives
// 1.
int usage() {
    std::cerr << "usage: parlen-soak [--turns N] [--seed N] [--parlen PATH] [--work-dir DIR] [--uplink-limit-ms N]\n"
                 "                   [--verbose]\n"
                 "  --turns N      turns to play, one wake-up each (1000)\n"
                 "  --seed N       the run to play again (default: a new one, printed at the start)\n"
                 "  --parlen PATH  the parlen to soak (the one built with this program)\n"
                 "  --work-dir DIR logs, journal and backend record (a folder under the temporary one);\n"
                 "                 a failed run's are copied to DIR/failed-1, the last three kept\n"
                 "  --uplink-limit-ms N  wake-up to first uplink audio at most (200)\n"
                 "  --verbose      one line per turn\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    parlen::sim::SoakOptions options;
    options.parlen_executable = PARLEN_EXECUTABLE;
    // When set, the driver prints the growth in resident memory but does not hold it to the limit.
    options.sanitized = PARLEN_SOAK_SANITIZED;
    // A seed from 0 to 999999. Playing a run again takes the same --turns too, since the forced
    // faults are spread over the number of turns.
    options.seed = std::random_device{}() % 1000000;
    options.work_dir = std::filesystem::temp_directory_path() / ("parlen-soak-" + std::to_string(getpid()));
    bool own_work_dir = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // False for the last argument, so an option left without its value falls through to the
        // usage text.
        const bool has_value = i + 1 < argc;
        try {
            if (arg == "--turns" && has_value) {
                // The increment steps onto the value, and the loop's own then passes it: with
                // "--turns 50", i goes from 1 to 2, then 3.
                options.turns = std::stoi(argv[++i]);
            } else if (arg == "--seed" && has_value) {
                options.seed = std::stoull(argv[++i]);
            } else if (arg == "--parlen" && has_value) {
                options.parlen_executable = argv[++i];
            } else if (arg == "--work-dir" && has_value) {
                options.work_dir = argv[++i];
                // A folder the caller named is kept even after a passed run.
                own_work_dir = false;
            } else if (arg == "--uplink-limit-ms" && has_value) {
                options.uplink_limit = std::chrono::milliseconds(std::stoi(argv[++i]));
            } else if (arg == "--verbose" || arg == "-v") {
                options.verbose = true;
            } else {
                return usage();
            }
        } catch (const std::exception&) {
            // std::stoi and std::stoull throw on text that is no number or is out of range.
            return usage();
        }
    }
    // The driver divides the run time by the turns done, so there must be at least one.
    if (options.turns < 1) return usage();
    int status = 0;
    {
        // The inner scope destroys the driver, and with it the simulation and the board, before
        // the work dir is removed below.
        parlen::sim::SoakDriver driver(options);
        status = driver.run();
    }
    // A failed run's logs stay for a look.
    if (status == 0 && own_work_dir) {
        // With an error code remove_all reports a failed removal instead of throwing, so a passed
        // run still exits with 0.
        std::error_code ignored;
        std::filesystem::remove_all(options.work_dir, ignored);
    }
    return status;
}
