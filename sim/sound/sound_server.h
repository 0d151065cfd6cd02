#pragma once

// The server of the virtual sound card that the environment names (PARLEN_SOUNDCARD_DIR; PipeWire
// when PIPEWIRE_RUNTIME_DIR is set, else PulseAudio), stopped and started again, as a crash, a
// package upgrade or a re-plugged USB device does to a robot's sound. The card comes back with
// the same socket, sinks and ALSA configuration; every stream on it is gone.

namespace parlen::sim {

// Ends the card's server; false when the environment names no card or the script fails.
bool stopSoundServer();
// Starts the card's server again and waits until it answers; false when it does not.
bool startSoundServer();

}  // namespace parlen::sim
