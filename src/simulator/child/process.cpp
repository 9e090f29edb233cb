/*
 * Runs a child program with its standard output and standard error piped back, keeps a bounded
 * copy of each, and reports how it ended. `run` makes the pipes, prepares confinement if asked,
 * spawns the child (through `live_runs::start_child` for simulators), closes its own write ends,
 * drains both pipes with `poll`, then reaps the child. A simulator child is left a zombie until
 * `live_runs::forget_child`, so a cancel or group signal sent through `live_runs` cannot reach a
 * process that reused its id. `run_child` and the two `run_simulator_process` forms lead into
 * `run`, and `signal_simulator_group` and `cancel_simulator` signal a running simulator's process
 * group.
 */
#include "simulator/child/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/system_error.hpp"
#include "simulator/child/live_runs.hpp"
#include "simulator/child/spawn.hpp"

namespace sorvane {
namespace {

// Owns one descriptor; `reset` closes it early and sets -1, so the destructor never closes it a
// second time.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Keeps the first and the last half of `limit` bytes of a stream, so a child
// that prints without end costs bounded memory.
class Capture {
 public:
  // With a limit of 10, half_ is 5: the first 5 and the last 5 bytes are kept; an odd limit keeps
  // one byte fewer.
  explicit Capture(std::size_t limit) : half_(limit / 2) {}

  // The head fills first, then the tail takes the rest; with half_ 5, a head of 3 and 4 new bytes,
  // 2 go to the head and 2 to the tail.
  void append(const char* data, std::size_t size) {
    total_ += size;
    if (head_.size() < half_) {
      const std::size_t take = std::min(size, half_ - head_.size());
      head_.append(data, take);
      data += take;
      size -= take;
    }
    tail_.append(data, size);
    // Trimmed only once twice the room is used, so each byte moves at most once.
    if (tail_.size() > 2 * half_) tail_.erase(0, tail_.size() - half_);
  }

  // Moves the head out, so it is meant to be called once; e.g. half_ 5 and 20 bytes seen gives the
  // first 5, a note that 10 were left out, then the last 5.
  std::string take() {
    if (total_ <= 2 * half_) return std::move(head_) + tail_;
    const std::size_t kept = std::min(tail_.size(), half_);
    std::string out = std::move(head_);
    out += fmt::format("\n[... {} bytes left out ...]\n", total_ - out.size() - kept);
    out.append(tail_, tail_.size() - kept, kept);
    return out;
  }

 private:
  std::size_t half_;
  std::size_t total_ = 0;
  std::string head_, tail_;
};

// Reads both pipes until both reach end of file; neither is left unread.
std::error_code drain(int out_fd, int err_fd, Capture& out, Capture& err, const OutputWatch& watch) {
  // No timeout: the loop ends only when both streams reach end of file or a call fails.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  Capture* bufs[2] = {&out, &err};
  char chunk[65536];
  int open = 2;
  while (open > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also sets revents, and the read then returns 0, which counts as end of file.
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, static_cast<std::size_t>(n));
        if (watch) {
          watch(i == 0 ? OutputStream::standard_output : OutputStream::standard_error,
                std::string_view(chunk, static_cast<std::size_t>(n)));
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) return last_error();
        fds[i].fd = -1;  // closed by the caller's guard
        --open;
      }
    }
  }
  return {};
}

// Holds references only, so it must not outlive the arguments passed to `run`.
struct ChildSpec {
  const std::string& program;
  const std::vector<std::string>& args;
  const ChildOptions& options;
  bool simulator = false;             // counted for cancel and quit
  const PidCell* pid_cell = nullptr;  // a simulator's run, which a cancel may end
};

Result<SimulatorOutput, std::error_code> run(const ChildSpec& spec) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  // A prepared confinement in the options is used as is; otherwise one is prepared here and kept
  // alive in `confinement` until `run` returns, and a failure to prepare it stops the run before
  // any child starts.
  std::optional<PreparedConfinement> confinement;
  const PreparedConfinement* confine = spec.options.prepared.get();
  if (!confine && spec.options.confinement) {
    auto prepared = PreparedConfinement::prepare(*spec.options.confinement);
    if (!prepared) {
      log::simulator().warn("Could not confine the simulator: {}", prepared.error().message());
      return Failure{prepared.error()};
    }
    confine = &confinement.emplace(std::move(*prepared));
  }
  const SpawnRequest request{spec.program, spec.args, spec.options.search_path, spec.options.null_stdin, out_w.fd,
                             err_w.fd,     confine};
  auto start = [&]() -> Result<int, std::error_code> {
    auto pid = spawn_child(request);
    // A simulator's id is published under the registry's lock: a cancel
    // finds this child, or it sees the cancel and never starts.
    if (pid && spec.options.on_started) spec.options.on_started(*pid);
    return pid;
  };
  auto started = spec.simulator ? live_runs::start_child(start, spec.pid_cell) : start();
  if (!started) return Failure{started.error()};
  const int pid = *started;
  // Our copies of the write ends must go, or the pipes never reach end of file and drain waits
  // forever.
  out_w.reset();
  err_w.reset();

  Capture out(kCaptureLimit), err(kCaptureLimit);
  std::error_code drain_error = drain(out_r.fd, err_r.fd, out, err, spec.options.watch);
  // Always reap the child, even when reading failed; closing our ends first
  // keeps a child that still writes from blocking forever.
  out_r.reset();
  err_r.reset();
  if (spec.simulator) {
    // Wait for the exit but leave the child a zombie, so its id (and its
    // group's) stays taken until it is no longer signalled.
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, so the id stays taken while `forget_child`
    // removes it from the registry.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    live_runs::forget_child(pid);
  }
  int status = 0;
  // The child is reaped before a drain error is returned, so no failure leaves a zombie behind.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failure{last_error()};
  }
  if (drain_error) return Failure{drain_error};
  SimulatorOutput output;
  output.wait_status = status;
  output.stdout_bytes = out.take();
  output.stderr_bytes = err.take();
  return output;
}

}  // namespace

// Only a normal exit with code 0 counts; a child ended by a signal fails.
bool SimulatorOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> SimulatorOutput::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

std::optional<int> SimulatorOutput::signal() const {
  if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
  return std::nullopt;
}

Result<SimulatorOutput, std::error_code> run_child(const std::string& program, const std::vector<std::string>& args,
                                                   const ChildOptions& options) {
  return run(ChildSpec{program, args, options});
}

namespace {

Result<SimulatorOutput, std::error_code> run_simulator(const std::string& executable, const std::string& netlist_path,
                                                       SharedPidCell pid_cell, std::string_view simulator_name,
                                                       ChildOptions options) {
  // The raw pointer is taken before the lambda below may reset `pid_cell`, so the registry still
  // gets the cell.
  const PidCell* cell = pid_cell.get();  // the job's reference goes once the id is published
  // Captures locals by reference, which holds because `run` has finished with the child before
  // this function returns.
  options.on_started = [&](int pid) {
    log::simulator().info("{} process started with PID: {}", simulator_name, pid);
    if (pid_cell) {
      // The release store lets a reader that loads the id with acquire also see what was written
      // before it.
      pid_cell->store(static_cast<std::uint32_t>(pid), std::memory_order_release);
      pid_cell.reset();
    }
  };
  const std::vector<std::string> args = {"-b", netlist_path};
  return run(ChildSpec{executable, args, options, true, cell});
}

}  // namespace

std::optional<ChildConfinement> simulator_confinement(const std::string& executable,
                                                      const std::filesystem::path& run_folder) {
  // Off never confines; automatic confines only where confinement is available; any other mode
  // always asks for it.
  const auto mode = confinement_mode();
  if (mode == ConfinementMode::off || (mode == ConfinementMode::automatic && confinement_unavailable())) {
    return std::nullopt;
  }
  return ChildConfinement{run_folder, executable};
}

Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                               const std::string& netlist_path, SharedPidCell pid_cell,
                                                               std::string_view simulator_name,
                                                               const std::optional<std::filesystem::path>& run_folder,
                                                               OutputWatch watch) {
  ChildOptions options{.watch = std::move(watch)};
  // Without a run folder the simulator runs unconfined.
  if (run_folder) options.confinement = simulator_confinement(executable, *run_folder);
  return run_simulator(executable, netlist_path, std::move(pid_cell), simulator_name, std::move(options));
}

Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                               const std::string& netlist_path, SharedPidCell pid_cell,
                                                               std::string_view simulator_name,
                                                               std::shared_ptr<const PreparedConfinement> confinement,
                                                               OutputWatch watch) {
  ChildOptions options{.watch = std::move(watch)};
  options.prepared = std::move(confinement);
  return run_simulator(executable, netlist_path, std::move(pid_cell), simulator_name, std::move(options));
}

bool with_unreaped_child(std::uint32_t pid, const std::function<void()>& f) {
  return live_runs::with_child(static_cast<int>(pid), f);
}

bool signal_simulator_group(std::uint32_t pid, int sig) {
  // kill with -0 would be kill(0), which signals the caller's own process group, so a zero id is
  // refused.
  if (pid == 0) return false;
  // The negative id signals the whole process group, and only while `live_runs` still holds the
  // child unreaped.
  return with_unreaped_child(pid, [&] { ::kill(-static_cast<pid_t>(pid), sig); });
}

std::uint32_t cancel_simulator(PidCell& cell, int sig, const std::function<void(std::uint32_t)>& before) {
  // `before` sees the id ahead of the signal; the returned value is whatever `cancel_run` returns.
  return live_runs::cancel_run(cell, [&](std::uint32_t pid) {
    if (before) before(pid);
    ::kill(-static_cast<pid_t>(pid), sig);
  });
}

}  // namespace sorvane
