#pragma once
// Shared pieces of the run tests: environment overrides, a private system
// temporary folder per test, and driving a run to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "simulator/confinement.hpp"
#include "simulator/results.hpp"
#include "support/temp_dir.hpp"

namespace sorvane::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline asio::awaitable<void> deliver(asio::awaitable<Result<SimulationResults>> run,
                                     std::promise<Result<SimulationResults>>* out) {
  auto r = co_await std::move(run);
  out->set_value(std::move(r));
}

// Runs one engine run on a runtime of two workers, as the simulation task would.
inline Result<SimulationResults> finish(asio::awaitable<Result<SimulationResults>> run) {
  Runtime rt(2);
  std::promise<Result<SimulationResults>> promise;
  auto future = promise.get_future();
  spawn_detached(rt.executor(), deliver(std::move(run), &promise));
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not finish";
    std::abort();
  }
  return future.get();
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
  ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
};

}  // namespace sorvane::test
