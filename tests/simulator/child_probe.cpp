// A stand-in simulator that tries what a netlist might make a simulator do.
// Started as `child_probe -b <file>`, it carries out one command per line of
// the file and prints "<command>: ok" or "<command>: <error text>":
//   create PATH | mkdir PATH | write PATH | truncate PATH | remove PATH |
//   rename FROM TO | read PATH | exec PROGRAM | connect PORT | bind |
//   signal PID | fds
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The probe's own environment is handed unchanged to any program that the exec command starts.
extern char** environ;

namespace {

// The error text comes from errno, so this has to run straight after the call that failed. A later
// call could overwrite errno.
std::string result(bool ok) { return ok ? "ok" : std::strerror(errno); }

// Closes any descriptor that was opened, so that an open attempt never stays open and never turns
// up in a later "fds" listing.
std::string open_result(int fd) {
  std::string r = result(fd >= 0);
  if (fd >= 0) ::close(fd);
  return r;
}

// Makes a single loopback TCP socket. It either connects to PORT or binds to port 0, which lets
// the kernel pick any free port.
std::string tcp(bool connect_it, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result(false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // A non-numeric PORT reads as 0 through atoi.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  // The outcome is taken before close, so the errno from connect or bind is the one reported.
  std::string r = result(connect_it ? ::connect(s, a, sizeof addr) == 0 : ::bind(s, a, sizeof addr) == 0);
  ::close(s);
  return r;
}

// The program gets itself as argv[0] and no other arguments. The probe waits for it to finish, and
// "ok" means only that it started; its exit status is not looked at.
std::string run(const std::string& program) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // posix_spawn returns its error number rather than setting errno, so the number is copied into
    // errno for result.
    errno = rc;
    return result(false);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return "ok";
}

// Lists the numbers under /proc/self/fd in ascending order, separated by spaces, for example "0 1
// 2". The "." and ".." entries are skipped.
std::string open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return result(false);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  // Removes the descriptor that opendir uses for this listing, so it does not count itself.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything other than exactly two arguments exits with 2. The flag's text is never checked; only
  // argv[2] is used.
  if (argc != 3) return 2;
  std::vector<std::string> lines;
  {
    std::ifstream commands(argv[2]);  // closed before "fds" looks
    for (std::string line; std::getline(commands, line);) lines.push_back(line);
  }
  for (const auto& line : lines) {
    std::istringstream words(line);
    std::string cmd, a, b;
    // Words that are missing stay empty. For example, "bind" leaves both a and b as "".
    words >> cmd >> a >> b;
    std::string r;
    if (cmd == "create") {
      r = open_result(::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    } else if (cmd == "mkdir") {
      r = result(::mkdir(a.c_str(), 0755) == 0);
    } else if (cmd == "write") {
      // There is no O_CREAT, so write succeeds only on a file that already exists. Writing fewer
      // than 7 bytes also counts as a failure.
      int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
      r = result(fd >= 0 && ::write(fd, "written", 7) == 7);
      if (fd >= 0) ::close(fd);
    } else if (cmd == "truncate") {
      r = result(::truncate(a.c_str(), 0) == 0);
    } else if (cmd == "remove") {
      r = result(::unlink(a.c_str()) == 0);
    } else if (cmd == "rename") {
      r = result(::rename(a.c_str(), b.c_str()) == 0);
    } else if (cmd == "read") {
      r = open_result(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    } else if (cmd == "exec") {
      r = run(a);
    } else if (cmd == "connect") {
      r = tcp(true, std::atoi(a.c_str()));
    } else if (cmd == "bind") {
      r = tcp(false, 0);
    } else if (cmd == "signal") {
      // Signal 0 checks whether the PID may be signalled but delivers nothing.
      r = result(::kill(std::atoi(a.c_str()), 0) == 0);
    } else if (cmd == "fds") {
      r = open_descriptors();
    } else {
      r = "unknown command";
    }
    // The raw line is echoed in full, so the test can look up each result by the exact line it
    // wrote.
    std::printf("%s: %s\n", line.c_str(), r.c_str());
  }
  return 0;
}
