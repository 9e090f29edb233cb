#include "simulator/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logging.hpp"

extern char** environ;

namespace sorvane {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads both pipes until both reach end of file; neither is left unread.
std::error_code drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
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
                                                  bool search_path, const std::function<void(int)>& on_started,
                                                  bool null_stdin) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Failure{last_error()};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  if (null_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failure{std::error_code(rc, std::system_category())};
  out_w.reset();
  err_w.reset();

  if (on_started) on_started(pid);

  SimulatorOutput output;
  std::error_code drain_error = drain(out_r.fd, err_r.fd, output.stdout_bytes, output.stderr_bytes);
  // Always reap the child, even when reading failed; closing our ends first
  // keeps a child that still writes from blocking forever.
  out_r.reset();
  err_r.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failure{last_error()};
  }
  if (drain_error) return Failure{drain_error};
  output.wait_status = status;
  return output;
}

Result<SimulatorOutput, std::error_code> run_simulator_process(const std::string& executable,
                                                              const std::string& netlist_path,
                                                              SharedPidCell pid_cell,
                                                              std::string_view simulator_name) {
  return run_child(executable, {"-b", netlist_path}, false, [&](int pid) {
    log::simulator().info("{} process started with PID: {}", simulator_name, pid);
    if (pid_cell) {
      pid_cell->store(static_cast<std::uint32_t>(pid), std::memory_order_release);
      pid_cell.reset();
    }
  });
}

}  // namespace sorvane
