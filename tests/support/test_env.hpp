#pragma once
// Helpers for searches that read the environment and start `which`.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace sorvane::test {

inline void make_open_to_all(const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }

// A `which` of our own, first and only on PATH while alive: its body is a
// shell script fragment that sees the looked-up name as $1.
class StubWhich {
 public:
  explicit StubWhich(const std::string& body) : path_(dir_.path().string()) {
    make_open_to_all(dir_.path());
    if (!body.empty()) make_open_to_all(dir_.write("which", "#!/bin/sh\n" + body + "\n", true));
  }
  // Prints `ltspice` / `ngspice` (when given) for the matching name, else fails.
  static std::string answering(std::optional<std::string> ltspice, std::optional<std::string> ngspice) {
    std::string s = "case \"$1\" in\n";
    if (ltspice) s += "ltspice) printf '%s\\n' '" + *ltspice + "' ;;\n";
    if (ngspice) s += "ngspice) printf '%s\\n' '" + *ngspice + "' ;;\n";
    return s + "*) exit 1 ;;\nesac";
  }

 private:
  TempDir dir_;
  std::string path_;
  EnvVar env_{"PATH", path_};
};

// A user id that the user database does not know.
inline constexpr uid_t kUnknownUid = 3999999;

// Runs `body` in a child process under kUnknownUid (needs root) and returns
// its exit code; -1 when the child could not switch or died.
inline int run_as_unknown_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kUnknownUid) != 0 || ::setuid(kUnknownUid) != 0) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

}  // namespace sorvane::test
