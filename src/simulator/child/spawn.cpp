#include "simulator/child/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#else
#include <spawn.h>
#endif

#include "core/logging.hpp"

extern char** environ;

namespace sorvane {
namespace {

std::vector<char*> argv_of(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

#if defined(__linux__)

namespace {

// Everything the child needs, made ready before it starts: between its start
// and its program it shares the agent's memory and may only make system calls.
struct ChildPlan {
  std::vector<std::string> candidates;  // paths to try in order
  std::vector<char*> candidate_ptrs;
  std::vector<char*> argv;
  int stdout_fd = -1, stderr_fd = -1;
  bool null_stdin = false;
  const PreparedConfinement* confinement = nullptr;
  pid_t parent = 0;
  int close_limit = 0;                 // for kernels without close_range
  sigset_t mask{};                     // the starting thread's, for the program
  std::atomic<int> error{0};           // set by the child when it fails before its program runs
  std::atomic<bool> confining{false};  // the failure was its confinement's
};

// Where execvp would look: the name itself when it holds a slash, else each
// folder of PATH in turn (an empty entry is the current folder).
std::vector<std::string> candidates_for(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (end == path.size()) break;
    start = end + 1;
  }
  return out;
}

[[noreturn]] __attribute__((no_sanitize("address"))) void child_fails(ChildPlan& plan, int error) {
  plan.error.store(error, std::memory_order_relaxed);
  ::_exit(127);
}

// The child, up to its program. No handler of the agent's may run here (it
// would run on the agent's memory), so signals stay blocked until the
// handlers are back to their defaults.
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  }
  // Its own group, so a cancel reaches whatever it starts.
  if (::setpgid(0, 0) != 0) child_fails(plan, errno);
  // It ends when the thread that started it does, which waits for it: so
  // only when the agent dies. Already dead: it was adopted by another.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  if (plan.null_stdin) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) child_fails(plan, errno);
    if (fd != STDIN_FILENO && ::dup2(fd, STDIN_FILENO) < 0) child_fails(plan, errno);
    if (fd == STDIN_FILENO && ::fcntl(fd, F_SETFD, 0) != 0) child_fails(plan, errno);
  }
  for (auto [from, to] : {std::pair{plan.stdout_fd, STDOUT_FILENO}, std::pair{plan.stderr_fd, STDERR_FILENO}}) {
    if (from == to ? ::fcntl(to, F_SETFD, 0) != 0 : ::dup2(from, to) < 0) child_fails(plan, errno);
  }
  // Before the other descriptors go: the confinement's own is among them.
  if (plan.confinement) {
    plan.confining.store(true, std::memory_order_relaxed);
    if (const int error = plan.confinement->apply()) child_fails(plan, error);
    plan.confining.store(false, std::memory_order_relaxed);
  }
  // Qt and the web engine open many descriptors without close-on-exec: the
  // child keeps standard input, output and error and nothing else.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < plan.close_limit; ++fd) ::close(fd);
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

  int error = ENOENT;
  bool denied = false;
  for (char* path : plan.candidate_ptrs) {
    if (!path) break;
    ::execve(path, plan.argv.data(), environ);
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  child_fails(plan, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  ChildStack()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

}  // namespace

Result<int, std::error_code> spawn_child(const SpawnRequest& request) {
  ChildPlan plan;
  plan.candidates = candidates_for(request.program, request.search_path);
  for (auto& c : plan.candidates) plan.candidate_ptrs.push_back(c.data());
  plan.candidate_ptrs.push_back(nullptr);
  plan.argv = argv_of(request);
  plan.stdout_fd = request.stdout_fd;
  plan.stderr_fd = request.stderr_fd;
  plan.null_stdin = request.null_stdin;
  plan.confinement = request.confinement;
  plan.parent = ::getpid();
  rlimit files{};
  plan.close_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                         : 1 << 20;

  ChildStack stack;
  if (!stack.ok()) return Failure{std::error_code(errno, std::system_category())};
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  // Shares the memory and stops this thread until the child has started its
  // program or failed: nothing of the agent's large address space is copied.
  const int pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  if (pid < 0) return Failure{std::error_code(clone_error, std::system_category())};
  if (const int error = plan.error.load(std::memory_order_relaxed)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const std::error_code ec(error, std::system_category());
    if (plan.confining.load(std::memory_order_relaxed)) {
      log::simulator().warn("Could not confine the simulator: {}", ec.message());
    }
    return Failure{ec};
  }
  return pid;
}

#else  // posix_spawn: no parent-death signal, no confinement

#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
#define SORVANE_HAVE_CLOSEFROM_ACTION 1
#endif
#endif

Result<int, std::error_code> spawn_child(const SpawnRequest& request) {
  if (request.confinement) return Failure{std::make_error_code(std::errc::not_supported)};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
  if (request.null_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  short flags = POSIX_SPAWN_SETPGROUP;  // its own group: a cancel reaches what it starts
  posix_spawnattr_setpgroup(&attr, 0);
#if defined(SORVANE_HAVE_CLOSEFROM_ACTION)
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#elif defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv = argv_of(request);
  pid_t pid = -1;
  const char* path = request.program.c_str();
  const int rc = request.search_path ? ::posix_spawnp(&pid, path, &actions, &attr, argv.data(), environ)
                                     : ::posix_spawn(&pid, path, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failure{std::error_code(rc, std::system_category())};
  return static_cast<int>(pid);
}

#endif

}  // namespace sorvane
