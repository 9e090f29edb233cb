#include "simulator/child/private_tmp.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Debian 12's headers know the calls but glibc 2.36 has no wrappers.
#ifndef SYS_open_tree
#define SYS_open_tree 428
#define SYS_move_mount 429
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif

constexpr std::string_view kTmp = P_tmpdir;

// The path as the kernel walks it from the root, taken textually: "." goes,
// ".." takes off the part before it. `walked` gets each folder passed
// through on the way, the ones left again by ".." included.
std::string walk(const fs::path& path, std::vector<std::string>* walked) {
  std::vector<std::string> parts;
  auto joined = [&] {
    std::string s;
    for (const auto& p : parts) s += "/" + p;
    return s.empty() ? std::string("/") : s;
  };
  std::vector<std::string> names;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == "/" || name == ".") continue;
    names.push_back(name);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(names[i]);
    if (walked && i + 1 < names.size()) walked->push_back(joined());
  }
  return joined();
}

bool beneath_tmp(std::string_view path) {
  return path.size() > kTmp.size() && path.starts_with(kTmp) && path[kTmp.size()] == '/';
}

// The symbolic links the kernel follows on its way to the absolute `path`,
// where each stands and the text it holds, in order: ngspice looks for what
// a library includes beside the file a link leads to, so its own /tmp must
// hold the same links.
std::vector<std::pair<std::string, std::string>> links_on_the_way(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> todo;  // the names still to walk, the next one last
  auto push = [&](std::string_view p) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= p.size();) {
      const std::size_t end = std::min(p.find('/', start), p.size());
      if (end > start) names.emplace_back(p.substr(start, end - start));
      start = end + 1;
    }
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  push(path);
  std::string at;  // resolved so far; empty: the root
  for (int hops = 0; !todo.empty();) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at.resize(std::min(at.size(), at.rfind('/')));
      continue;
    }
    std::string next = at + "/" + name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      at = std::move(next);
      continue;
    }
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size() || ++hops > 40) break;
    text.resize(static_cast<std::size_t>(n));
    if (text.starts_with('/')) at.clear();
    push(text);
    links.emplace_back(std::move(next), std::move(text));
  }
  return links;
}

__attribute__((no_sanitize("address"))) int write_file(const char* path, std::string_view text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = ok ? 0 : errno;
  ::close(fd);
  return error;
}

// Tries the whole way in a child: a folder and a file shown, tmpfile's
// unnamed file made, the file not writable.
struct Probe {
  PrivateTmp plan;
  std::string file;
  std::atomic<int> error{0};
  std::atomic<int> step{0};
};

constexpr const char* kProbeSteps[] = {"", "making the namespaces and mounts", "making an unnamed file in /tmp",
                                       "showing a file read-only"};

__attribute__((no_sanitize("address"))) int probe_child(void* arg) {
  auto& probe = *static_cast<Probe*>(arg);
  int step = 1, error = probe.plan.enter();
  if (!error) {
    step = 2;
    if (::open(P_tmpdir, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600) < 0) error = errno;
  }
  if (!error) {
    step = 3;
    const int shown = ::open(probe.file.c_str(), O_WRONLY | O_CLOEXEC);
    if (shown >= 0 || errno != EROFS) error = shown >= 0 ? EEXIST : errno;
  }
  if (error) {
    probe.step.store(step, std::memory_order_relaxed);
    probe.error.store(error, std::memory_order_relaxed);
  }
  ::_exit(error ? 1 : 0);
}

// Runs the probe in a child that shares this memory, as a simulator child does.
std::optional<std::string> run_probe(Probe& probe) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return "no memory for a child";
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int pid = ::clone(probe_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &probe);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::munmap(stack, kStack);
  if (pid < 0) return "no child could be started (" + std::system_category().message(clone_error) + ")";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const int step = probe.step.load(std::memory_order_relaxed);
  return fmt::format("{} failed ({})", kProbeSteps[step >= 0 && step < 4 ? step : 0],
                     std::system_category().message(probe.error.load(std::memory_order_relaxed)));
}

std::optional<std::string> probe_way() {
  struct stat tmp_info {};
  if (::lstat(P_tmpdir, &tmp_info) != 0 || !S_ISDIR(tmp_info.st_mode)) return fmt::format("{} is no folder", kTmp);
  std::string base = std::string(kTmp) + "/sorvane-probe-XXXXXX";
  if (!::mkdtemp(base.data())) return fmt::format("no folder can be made in {}", kTmp);
  const fs::path folder = base;
  std::error_code ec;
  fs::create_directory(folder / "run", ec);
  std::optional<std::string> reason;
  {
    Probe probe;
    probe.file = (folder / "lib.inc").string();
    const int fd = ::open(probe.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int run = ::open((folder / "run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || run < 0) {
      reason = fmt::format("no file can be made in {}", kTmp);
    } else {
      probe.plan.show_folder(folder / "run", run);
      probe.plan.show_file(probe.file, fd);
      reason = run_probe(probe);
    }
    for (int open : {fd, run}) {
      if (open >= 0) ::close(open);
    }
  }
  fs::remove_all(folder, ec);
  return reason;
}

}  // namespace

std::optional<std::string> PrivateTmp::unavailable() {
  static const std::optional<std::string> reason = probe_way();
  return reason;
}

std::optional<PrivateTmp> PrivateTmp::make() {
  if (unavailable()) return std::nullopt;
  return PrivateTmp();
}

PrivateTmp::PrivateTmp() {
  // Only the child's own ids: all that may be mapped from inside, and the
  // agent's root, too, then has its rights only over its own files.
  uid_map_ = fmt::format("{0} {0} 1\n", ::geteuid());
  gid_map_ = fmt::format("{0} {0} 1\n", ::getegid());
}

// The folders on the way to a step beneath /tmp, made where none is planned;
// false when the way leads into what is shown already, or through a file or
// a link.
bool PrivateTmp::make_way(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (!beneath_tmp(folder)) continue;
    auto it = steps_.find(folder);
    if (it == steps_.end()) {
      steps_.emplace(folder, Step{});
    } else if (it->second.kind != Kind::folder) {
      return false;
    }
  }
  return true;
}

void PrivateTmp::add(const fs::path& target, const fs::path& real, Kind kind, dev_t dev, ino_t ino, bool required) {
  std::vector<std::string> walked;
  const std::string at = walk(target, &walked);
  if (!beneath_tmp(at) || !make_way(walked)) return;
  const std::string source = walk(real, nullptr);
  Step step;
  step.kind = kind;
  step.in_tmp = beneath_tmp(source);
  step.source = step.in_tmp ? source.substr(kTmp.size() + 1) : source;
  step.dev = dev;
  step.ino = ino;
  step.required = required;
  auto [it, added] = steps_.emplace(at, step);
  if (!added) {
    if (it->second.kind != Kind::folder || kind != Kind::shown_folder) return;
    it->second = step;  // a folder passed through before, now shown itself
  }
  if (kind == Kind::shown_folder) {
    // Nothing is made inside a folder shown whole.
    const std::string inside = at + "/";
    for (auto next = steps_.lower_bound(inside); next != steps_.end() && next->first.starts_with(inside);) {
      next = steps_.erase(next);
    }
  }
}

void PrivateTmp::show_folder(const fs::path& folder, int fd) {
  struct stat info {};
  std::error_code ec;
  const fs::path named = fs::absolute(folder, ec);
  if (ec || ::fstat(fd, &info) != 0) return;
  const fs::path real = path_of_descriptor(fd).value_or(named);
  add(named, real, Kind::shown_folder, info.st_dev, info.st_ino, true);
  add(real, real, Kind::shown_folder, info.st_dev, info.st_ino, true);
}

void PrivateTmp::add_link(const std::string& at, const std::string& text) {
  std::vector<std::string> walked;
  walk(at, &walked);
  if (!beneath_tmp(at) || !make_way(walked)) return;
  Step step;
  step.kind = Kind::link;
  step.source = text;
  steps_.emplace(at, std::move(step));
}

void PrivateTmp::show_file(const fs::path& named, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  // The file itself, wherever its name led: as the kernel names it.
  auto real = path_of_descriptor(fd);
  if (!real) return;
  std::error_code ec;
  const fs::path absolute = fs::absolute(named, ec);
  if (!ec) {
    // Named through links in /tmp: the same links lead to the file.
    bool linked = false;
    for (const auto& [at, text] : links_on_the_way(absolute.native())) {
      if (!beneath_tmp(at)) continue;
      add_link(at, text);
      linked = true;
    }
    if (!linked) add(absolute, *real, Kind::shown_file, info.st_dev, info.st_ino, false);
  }
  add(*real, *real, Kind::shown_file, info.st_dev, info.st_ino, false);
}

void PrivateTmp::show_path(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (!ec) add(absolute, absolute, Kind::folder, 0, 0, false);
}

__attribute__((no_sanitize("address"))) int PrivateTmp::show(int old_tmp, const std::string& target,
                                                             const Step& step) const noexcept {
  const char* path = target.c_str();
  if (step.kind == Kind::folder) return ::mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : errno;
  if (step.kind == Kind::link) return ::symlink(step.source.c_str(), path) == 0 ? 0 : errno;
  if (step.kind == Kind::shown_folder) {
    if (::mkdir(path, 0700) != 0) return errno;
  } else {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
  }
  int error = 0;
  const int tree = static_cast<int>(::syscall(SYS_open_tree, step.in_tmp ? old_tmp : AT_FDCWD, step.source.c_str(),
                                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  if (tree < 0) error = errno;
  if (!error && step.kind == Kind::shown_file) {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) error = errno;
  }
  bool mounted = false;
  if (!error) {
    mounted = ::syscall(SYS_move_mount, tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) == 0;
    if (!mounted) error = errno;
  }
  if (tree >= 0) ::close(tree);
  // Shown by name: it must still be the file that was let through.
  struct stat info {};
  if (!error && (::stat(path, &info) != 0 || info.st_dev != step.dev || info.st_ino != step.ino)) error = ESTALE;
  if (error) {
    if (mounted) ::umount2(path, MNT_DETACH);
    if (step.kind == Kind::shown_file) {
      ::unlink(path);
    } else {
      ::rmdir(path);
    }
  }
  return error;
}

__attribute__((no_sanitize("address"))) int PrivateTmp::enter() const noexcept {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (const int error = write_file("/proc/self/setgroups", "deny")) return error;
  if (const int error = write_file("/proc/self/uid_map", uid_map_)) return error;
  if (const int error = write_file("/proc/self/gid_map", gid_map_)) return error;
  // Nothing mounted from here on reaches the agent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // The system's /tmp, still reachable through this once it is covered.
  const int old_tmp = ::open(P_tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return errno;
  int error = 0;
  if (::mount("tmpfs", P_tmpdir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) error = errno;
  for (auto it = steps_.begin(); !error && it != steps_.end(); ++it) {
    const int shown = show(old_tmp, it->first, it->second);
    if (shown && it->second.required) error = shown;
  }
  ::close(old_tmp);
  return error;
}

}  // namespace sorvane

#endif
