/*
 * Stops and starts the virtual sound card's server by running the card's script with the directory
 * and server kind taken from the environment.
 */
#include "sound/sound_server.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "sound/child_process.h"

namespace parlen::sim {

namespace {

bool runCard(const char* command) {
    const char* dir = std::getenv("PARLEN_SOUNDCARD_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        return false;
    }
    // Unset and empty count the same: either one selects pulseaudio.
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string server = runtime != nullptr && runtime[0] != '\0' ? "pipewire" : "pulseaudio";
    return runProgram({PARLEN_SOUNDCARD_SCRIPT, "--server", server, command, dir});
}

}  // namespace

bool stopSoundServer() {
    return runCard("stop");
}

bool startSoundServer() {
    return runCard("start");
}

}  // namespace parlen::sim
