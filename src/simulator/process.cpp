#include "simulator/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/system_error.hpp"
#include "simulator/live_runs.hpp"

extern char** environ;

#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
#define SORVANE_HAVE_CLOSEFROM_ACTION 1
#endif
#endif

namespace sorvane {
namespace {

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
  explicit Capture(std::size_t limit) : half_(limit / 2) {}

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
std::error_code drain(int out_fd, int err_fd, Capture& out, Capture& err) {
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
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) return last_error();
        fds[i].fd = -1;  // closed by the caller's guard
        --open;
      }
    }
  }
  return {};
}

struct ChildSpec {
  const std::string& program;
  const std::vector<std::string>& args;
  const ChildOptions& options;
  bool simulator = false;                         // counted for cancel and quit
  const ChildConfinement* confinement = nullptr;  // none: unconfined
};

class SpawnSetup {
 public:
  SpawnSetup(const ChildSpec& spec, int out_w, int err_w) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_adddup2(&actions_, out_w, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, err_w, STDERR_FILENO);
    if (spec.options.null_stdin) posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    short flags = POSIX_SPAWN_SETPGROUP;  // its own group: a cancel reaches what it starts
    posix_spawnattr_setpgroup(&attr_, 0);
    // Qt and the web engine open many descriptors without close-on-exec: the
    // child gets standard input, output and error and nothing else.
#if defined(SORVANE_HAVE_CLOSEFROM_ACTION)
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#elif defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    posix_spawn_file_actions_addinherit_np(&actions_, STDIN_FILENO);
#endif
    posix_spawnattr_setflags(&attr_, flags);

    argv_.reserve(spec.args.size() + 2);
    argv_.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  Result<int, std::error_code> spawn(const ChildSpec& spec) {
    pid_t pid = -1;
    const char* path = spec.program.c_str();
    int rc = spec.options.search_path ? ::posix_spawnp(&pid, path, &actions_, &attr_, argv_.data(), environ)
                                      : ::posix_spawn(&pid, path, &actions_, &attr_, argv_.data(), environ);
    if (rc != 0) return Failure{std::error_code(rc, std::system_category())};
    return static_cast<int>(pid);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  std::vector<char*> argv_;
};

// Confinement belongs to the thread that applies it and passes to what that
// thread starts, so a thread of its own confines itself, starts the child
// and ends; nothing else of the agent is restricted.
Result<int, std::error_code> spawn_confined(SpawnSetup& setup, const ChildSpec& spec) {
  std::optional<Result<int, std::error_code>> outcome;
  try {
    std::thread starter([&] {
      if (auto confined = confine_calling_thread(*spec.confinement); !confined) {
        log::simulator().warn("Could not confine the simulator: {}", confined.error().message());
        outcome.emplace(Failure{confined.error()});
        return;
      }
      outcome.emplace(setup.spawn(spec));
    });
    starter.join();
  } catch (const std::system_error& e) {
    return Failure{e.code()};
  }
  return std::move(*outcome);
}

Result<SimulatorOutput, std::error_code> run(const ChildSpec& spec) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  SpawnSetup setup(spec, out_w.fd, err_w.fd);
  auto start = [&]() { return spec.confinement ? spawn_confined(setup, spec) : setup.spawn(spec); };
  auto started = spec.simulator ? live_runs::start_child(start) : start();
  if (!started) return Failure{started.error()};
  const int pid = *started;
  out_w.reset();
  err_w.reset();

  if (spec.options.on_started) spec.options.on_started(pid);

  Capture out(kCaptureLimit), err(kCaptureLimit);
  std::error_code drain_error = drain(out_r.fd, err_r.fd, out, err);
  // Always reap the child, even when reading failed; closing our ends first
  // keeps a child that still writes from blocking forever.
  out_r.reset();
  err_r.reset();
  if (spec.simulator) {
    // Wait for the exit but leave the child a zombie, so its id (and its
    // group's) stays taken until it is no longer signalled.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    live_runs::forget_child(pid);
  }
  int status = 0;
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

Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                               const std::string& netlist_path, SharedPidCell pid_cell,
                                                               std::string_view simulator_name,
                                                               const std::optional<std::filesystem::path>& run_folder) {
  std::optional<ChildConfinement> confinement;
  const auto mode = confinement_mode();
  if (run_folder && mode != ConfinementMode::off && (mode == ConfinementMode::required || !confinement_unavailable())) {
    confinement = ChildConfinement{*run_folder, executable};
  }
  const std::vector<std::string> args = {"-b", netlist_path};
  const ChildOptions options{.on_started = [&](int pid) {
    log::simulator().info("{} process started with PID: {}", simulator_name, pid);
    if (pid_cell) {
      pid_cell->store(static_cast<std::uint32_t>(pid), std::memory_order_release);
      pid_cell.reset();
    }
  }};
  return run(ChildSpec{executable, args, options, true, confinement ? &*confinement : nullptr});
}

bool with_unreaped_child(std::uint32_t pid, const std::function<void()>& f) {
  return live_runs::with_child(static_cast<int>(pid), f);
}

bool signal_simulator_group(std::uint32_t pid, int sig) {
  if (pid == 0) return false;
  return with_unreaped_child(pid, [&] { ::kill(-static_cast<pid_t>(pid), sig); });
}

}  // namespace sorvane
