#pragma once

// The entry points of libombrix, the serial link to the six-microphone array board.
// Everything the library does runs on the thread that calls init_ombrix, apart from the level
// changes that SIGUSR1 and SIGUSR2 make to its log (applied on one small thread of its logger).

#include <functional>
#include <string>

#define OMBRIX_EXPORT __attribute__((visibility("default")))

namespace ombrix {

// Opens the board's serial device and serves it on the calling thread: acknowledges the board's
// handshakes and calls awaken_callback(angle in degrees, beam) for every wake-up it reports,
// synchronously on this thread. Returns only when the link ends: the device cannot be opened,
// the line hangs up or fails, or stop_ombrix is called. Failures go to "logs/ombrix-log.txt".
// The call does not retry: to serve a board that comes back, call it again (the path is opened
// anew, so a link such as /dev/serial/by-id/... that now names another device node is followed).
// Both arguments are copied. Any connector from an earlier call is replaced; callers must not
// run two calls at once (the second would replace the connector the first is serving).
OMBRIX_EXPORT void init_ombrix(std::string& device, std::function<void(double, int)> awaken_callback);

// Sends the text to the board as one controller-message frame. Any thread. False (and a log
// line) when no init_ombrix has run, the port is not open, the text exceeds the 1016 bytes a
// frame can carry, or the write fails.
OMBRIX_EXPORT bool send_ombrix_str(const std::string& text);

// Asks the loop of the current init_ombrix call to end; the loop is woken at once (also from its
// pause after a wake-up), so that call returns within milliseconds. Any thread; returns at once.
// It reaches only the connector that exists now: a request made before a starting init_ombrix
// has created its connector is lost, so a caller racing one repeats it until that call returns.
OMBRIX_EXPORT void stop_ombrix();

}  // namespace ombrix
