#pragma once

// What the backend heard of the service's uplink, as sound, for tests and benchmarks that play
// tagged sounds (a tone of its own per sound) into the microphone and ask how much of each came
// through: the binary frames decoded in order, and how long a tone lasts in the result.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend_types.h"

namespace parlen::sim {

// The binary frames among `frames` (one connection's, in arrival order), decoded as one Opus stream
// into 16 kHz mono samples; frames that are not Opus add nothing.
std::vector<int16_t> decodeUplink(const std::vector<ReceivedFrame>& frames);

// Milliseconds of `pcm` (16 kHz mono), in 10 ms blocks, in which a sine of `frequency_hz`
// dominates: most of the block's energy at that frequency, and loud enough to be more than the
// codec's noise. Tones 200 Hz or more apart are told apart.
double toneMilliseconds(const std::vector<int16_t>& pcm, double frequency_hz);

}  // namespace parlen::sim
