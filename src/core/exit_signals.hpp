#pragma once
// SIGINT (Ctrl-C in a terminal), SIGTERM and SIGHUP end the agent the way
// Quit does, through its own clean-up and with exit code 0. Their handler
// belongs to the whole process, so it does not matter which thread (the
// program's, the runtime's or a library's) a signal reaches: it only writes
// the signal's number to a pipe, and the program watches the pipe's other
// end. A signal that was ignored when the agent started (nohup, a background
// job) stays ignored, as whoever started it asked.

#include <system_error>

#include "core/result.hpp"

namespace sorvane {

// Installs the handlers (the first call; later calls give the same end) and
// unblocks the signals in the calling thread, so that threads it starts
// from then on take them too. Returns the pipe's end to watch, non-blocking
// and closed on exec: readable once one of the signals has come.
Result<int, std::error_code> catch_exit_signals();

}  // namespace sorvane
