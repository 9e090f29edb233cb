#pragma once
// Shared pieces of the run tests: a private system temporary folder and home
// per test, and driving a run to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "simulator/child/confinement.hpp"
#include "simulator/results.hpp"
#include "support/env_var.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace sorvane::test {

// A folder for the user's own files away from the system's /tmp, which a
// confined child sees apart (or, without a /tmp of its own, may read and
// write in): the build tree, or /var/tmp when the tree lies beneath /tmp.
inline std::filesystem::path outside_tmp() {
  namespace fs = std::filesystem;
  const fs::path build = fs::weakly_canonical(SORVANE_BINARY_DIR);
  const fs::path tmp = fs::weakly_canonical(P_tmpdir);
  const auto [t, b] = std::mismatch(tmp.begin(), tmp.end(), build.begin(), build.end());
  return t == tmp.end() ? fs::path("/var/tmp") : build;
}

// Removes a file or folder of a test's own when it goes, also when an
// assertion ends the test early.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs one engine run on a runtime of two workers, as the simulation task would.
inline Result<SimulationResults> finish(asio::awaitable<Result<SimulationResults>> run) {
  return run_to_end(std::move(run));
}

// Each test gets its own system temporary folder (TMPDIR) and home folder,
// and its ngspice children are confined wherever the system can do it.
class RunTest : public testing::Test {
 protected:
  RunTest() {
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(home());
    set_confinement_mode(confinement_unavailable() ? ConfinementMode::automatic : ConfinementMode::required);
  }
  ~RunTest() override { set_confinement_mode(ConfinementMode::automatic); }
  std::filesystem::path tmp() const { return root_.path() / "tmp"; }
  std::filesystem::path home() const { return root_.path() / "home"; }
  const TempDir& root() const { return root_; }

  std::set<std::string> tmp_entries() const {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(tmp())) names.insert(e.path().filename().string());
    return names;
  }

 private:
  TempDir root_;
  EnvVar tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};
  EnvVar home_{"HOME", (root_.path() / "home").string()};
};

}  // namespace sorvane::test
