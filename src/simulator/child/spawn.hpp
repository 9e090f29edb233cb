#pragma once
// Starting one child. Every child leads its own process group and gets no
// descriptor of the agent's but standard input, output and error. On Linux
// it also gets the parent-death signal SIGKILL, so it ends with the agent
// even when the agent is killed outright, and applies its confinement to
// itself just before its program starts.

#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "simulator/child/confinement.hpp"

namespace sorvane {

struct SpawnRequest {
  const std::string& program;
  const std::vector<std::string>& args;
  bool search_path = false;  // look the program up on PATH
  bool null_stdin = false;   // the null device, not the agent's standard input
  int stdout_fd = -1;        // the child's standard output and error
  int stderr_fd = -1;
  const PreparedConfinement* confinement = nullptr;  // none: unconfined
};

// The child's process id, or why it could not be started (its program not
// found or not executable included). The parent-death signal is tied to the
// calling thread: it must outlive the child, as a thread that waits for the
// child itself does.
Result<int, std::error_code> spawn_child(const SpawnRequest& request);

}  // namespace sorvane
