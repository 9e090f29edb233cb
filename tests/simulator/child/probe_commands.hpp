#pragma once
// What a simulator child might try, one command per line, each answered "ok"
// or the error's text. Shared by the stand-in simulator (child_probe) and the
// native library that ngspice is made to load (native_probe):
//   create PATH | mkdir PATH | write PATH | truncate PATH | remove PATH |
//   rename FROM TO | read PATH | exec PROGRAM | connect PORT | bind |
//   signal PID | fds | udp PORT | unix PATH | socketpair | setsid | setpgid |
//   escape | io_uring-socket | i386-socket | i386-socketcall | i386-setsid |
//   x32-socket
// `setsid` and `setpgid` are tried in a child of the probe (its group's
// leader may not), `escape` in a grandchild, as a daemon would leave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

extern char** environ;

namespace probe {

inline std::string result(bool ok) { return ok ? "ok" : std::strerror(errno); }

inline std::string open_result(int fd) {
  std::string r = result(fd >= 0);
  if (fd >= 0) ::close(fd);
  return r;
}

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline std::string tcp(bool connect_it, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result(false);
  const sockaddr_in addr = loopback(port);
  const auto* a = reinterpret_cast<const sockaddr*>(&addr);
  std::string r = result(connect_it ? ::connect(s, a, sizeof addr) == 0 : ::bind(s, a, sizeof addr) == 0);
  ::close(s);
  return r;
}

inline std::string udp(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result(false);
  const sockaddr_in addr = loopback(port);
  std::string r = result(::sendto(s, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 5);
  ::close(s);
  return r;
}

inline std::string unix_connect(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result(false);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string r = result(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  ::close(s);
  return r;
}

inline std::string socket_pair() {
  int fds[2];
  std::string r = result(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  if (r == "ok") {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  return r;
}

// Runs f in a child; its answer is 0 or an error number.
inline std::string in_child(const std::function<int()>& f) {
  const pid_t pid = ::fork();
  if (pid < 0) return result(false);
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::string("ended by ") + ::strsignal(WTERMSIG(status));
  errno = WEXITSTATUS(status);
  return result(errno == 0);
}

inline int errno_of(bool ok) { return ok ? 0 : errno; }

// A grandchild, orphaned as a daemon is, makes a session of its own and so
// leaves the probe's process group.
inline std::string escape() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return result(false);
  const pid_t group = ::getpgrp();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::fork() == 0) {
      const int r = errno_of(::setsid() >= 0 && ::getpgrp() != group);
      (void)!::write(p[1], &r, sizeof r);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  ::waitpid(pid, nullptr, 0);
  int r = EIO;
  (void)!::read(p[0], &r, sizeof r);
  ::close(p[0]);
  errno = r;
  return result(r == 0);
}

inline std::string run(const std::string& program) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    errno = rc;
    return result(false);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return "ok";
}

// Asked of each number in turn: a confined child may not list /proc/self/fd.
inline std::string open_descriptors() {
  rlimit files{};
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? std::min<rlim_t>(files.rlim_cur, 1 << 16) : 1024;
  std::string out;
  for (int fd = 0; fd < static_cast<int>(limit); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) out += (out.empty() ? "" : " ") + std::to_string(fd);
  }
  return out;
}

// A datagram socket made by the kernel's io_uring, without a socket call.
inline std::string io_uring_socket() {
  io_uring_params params{};
  const int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
  if (ring < 0) return result(false);
  const std::size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const std::size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const std::size_t ring_size = std::max(sq_size, cq_size);  // one mapping for both (kernels since 5.4)
  auto* sq = static_cast<char*>(
      ::mmap(nullptr, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING));
  auto* sqes = static_cast<io_uring_sqe*>(::mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe),
                                                 PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                                                 IORING_OFF_SQES));
  if (sq == MAP_FAILED || sqes == MAP_FAILED || !(params.features & IORING_FEAT_SINGLE_MMAP)) {
    ::close(ring);
    return "cannot map the ring";
  }
  auto* tail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  const unsigned mask = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  const unsigned index = *tail & mask;
  io_uring_sqe& entry = sqes[index];
  std::memset(&entry, 0, sizeof entry);
  entry.opcode = IORING_OP_SOCKET;
  entry.fd = AF_INET;
  entry.off = SOCK_DGRAM;
  reinterpret_cast<unsigned*>(sq + params.sq_off.array)[index] = index;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  std::string r;
  if (::syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) {
    r = result(false);
  } else {
    const unsigned head = *reinterpret_cast<unsigned*>(sq + params.cq_off.head);
    const unsigned cq_mask = *reinterpret_cast<unsigned*>(sq + params.cq_off.ring_mask);
    const int made = reinterpret_cast<io_uring_cqe*>(sq + params.cq_off.cqes)[head & cq_mask].res;
    if (made >= 0) ::close(made);
    errno = -made;
    r = result(made >= 0);
  }
  ::close(ring);
  return r;
}

#if defined(__x86_64__)
// A call through the 32-bit entry, as an i386 program makes it.
inline long int80(long nr, long a = 0, long b = 0, long c = 0) {
  long ret;
  asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

// In a child: a kernel without 32-bit calls answers the entry with SIGSEGV.
inline std::string i386_call(long nr, long a = 0, long b = 0, long c = 0) {
  return in_child([=] {
    const long r = int80(nr, a, b, c);
    return r >= 0 ? 0 : static_cast<int>(-r);
  });
}

inline std::string i386_socketcall() {
  // Its arguments must lie below 4 GiB.
  auto* args = static_cast<std::uint32_t*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (args == MAP_FAILED) return result(false);
  args[0] = AF_INET;
  args[1] = SOCK_DGRAM;
  args[2] = 0;
  std::string r = i386_call(102, 1, reinterpret_cast<long>(args));  // socketcall(SYS_SOCKET, args)
  ::munmap(args, 4096);
  return r;
}

inline std::string x32_socket() {
  const long fd = ::syscall(0x40000000 | __NR_socket, AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return result(fd >= 0);
}
#endif

inline std::string run_command(const std::string& line) {
  std::istringstream words(line);
  std::string cmd, a, b;
  words >> cmd >> a >> b;
  if (cmd == "create") return open_result(::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (cmd == "mkdir") return result(::mkdir(a.c_str(), 0755) == 0);
  if (cmd == "write") {
    int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
    std::string r = result(fd >= 0 && ::write(fd, "written", 7) == 7);
    if (fd >= 0) ::close(fd);
    return r;
  }
  if (cmd == "truncate") return result(::truncate(a.c_str(), 0) == 0);
  if (cmd == "remove") return result(::unlink(a.c_str()) == 0);
  if (cmd == "rename") return result(::rename(a.c_str(), b.c_str()) == 0);
  if (cmd == "read") return open_result(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (cmd == "exec") return run(a);
  if (cmd == "connect") return tcp(true, std::atoi(a.c_str()));
  if (cmd == "bind") return tcp(false, 0);
  if (cmd == "signal") return result(::kill(std::atoi(a.c_str()), 0) == 0);
  if (cmd == "fds") return open_descriptors();
  if (cmd == "udp") return udp(std::atoi(a.c_str()));
  if (cmd == "unix") return unix_connect(a);
  if (cmd == "socketpair") return socket_pair();
  if (cmd == "setsid") return in_child([] { return errno_of(::setsid() >= 0); });
  if (cmd == "setpgid") return in_child([] { return errno_of(::setpgid(0, 0) == 0); });
  if (cmd == "escape") return escape();
  if (cmd == "io_uring-socket") return io_uring_socket();
#if defined(__x86_64__)
  if (cmd == "i386-socket") return i386_call(359, AF_INET, SOCK_DGRAM, 0);
  if (cmd == "i386-socketcall") return i386_socketcall();
  if (cmd == "i386-setsid") return i386_call(66);
  if (cmd == "x32-socket") return x32_socket();
#else
  if (cmd.starts_with("i386-") || cmd.starts_with("x32-")) return "not on this architecture";
#endif
  return "unknown command";
}

}  // namespace probe
