/*
 * Builds the signal pipe once: install creates a non-blocking, close-on-exec pipe, points the
 * handler at its write end and registers that handler for each exit signal not already ignored,
 * and catch_exit_signals keeps the outcome in a function-local static so every call returns the
 * same read end or the same error.
 */
#include "core/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error.hpp"

namespace sorvane {
namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set before any handler is registered, so a signal never writes to -1.
int g_write_end = -1;

void on_exit_signal(int sig) {
  // errno is saved and restored so the interrupted code never sees write change it.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  // A full pipe already says enough.
  (void)!::write(g_write_end, &number, 1);
  errno = saved;
}

Result<int, std::error_code> install() {
  int ends[2];
#if defined(__linux__)
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Failure{last_error()};
#else
  if (::pipe(ends) != 0) return Failure{last_error()};
  for (int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return Failure{last_error()};
  }
#endif
  g_write_end = ends[1];
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kExitSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return Failure{last_error()};
    // An inherited SIG_IGN stays in place, and that signal is left out of the set to unblock.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(sig, &action, nullptr) != 0) return Failure{last_error()};
    sigaddset(&set, sig);
  }
  // Blocked by whoever started the agent, they would never arrive.
  if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0) {
    return Failure{std::error_code(rc, std::system_category())};
  }
  return ends[0];
}

}  // namespace

Result<int, std::error_code> catch_exit_signals() {
  static const Result<int, std::error_code> read_end = install();
  return read_end;
}

}  // namespace sorvane
