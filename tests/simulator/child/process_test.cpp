#include "simulator/child/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "core/logging.hpp"
#include "simulator/child/live_runs.hpp"
#include "simulator/child/temp_folder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(SimulatorProcess, MissingExecutableIsAStartErrorWithoutLogOrPid) {
  LogCapture capture;
  // The cell starts at 0 and must stay 0 when nothing starts; use_count of 1 below shows the
  // function kept no reference to it.
  auto cell = std::make_shared<PidCell>(0);
  auto r = run_simulator_process("/nonexistent/ngspice", "/tmp/circuit.cir", cell, "ngspice");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_EQ(cell.use_count(), 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST(SimulatorProcess, PassesExactlyBatchFlagAndNetlistAndPublishesPid) {
  TempDir dir;
  // The script prints its own pid, each argument in brackets and its working folder. This pins the
  // published pid, shows that exactly "-b" and the netlist path are passed (the space keeps the
  // path one argument), and shows the child runs in the test's working folder.
  auto exe = dir.write("sim", "#!/bin/sh\necho \"$$\"\nfor a in \"$@\"; do echo \"[$a]\"; done\npwd\n", true);
  LogCapture capture;
  auto cell = std::make_shared<PidCell>(0);
  auto r = run_simulator_process(exe.string(), "/some where/circuit.net", cell, "LTspice");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->success());
  auto pid = std::to_string(cell->load());
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(r->stdout_bytes, pid + "\n[-b]\n[/some where/circuit.net]\n" + cwd + "\n");
  EXPECT_EQ(cell.use_count(), 1);  // the job let go of its reference
  EXPECT_TRUE(capture.contains(sorvane::log::kSimulatorTarget, spdlog::level::info,
                               "LTspice process started with PID: " + pid));
}

TEST(SimulatorProcess, DrainsBothPipesTogether) {
  TempDir dir;
  // 8 MiB to each pipe, interleaved, far beyond a pipe's capacity.
  auto exe = dir.write("sim",
                       "#!/bin/sh\n"
                       "i=0; while [ $i -lt 8 ]; do\n"
                       "  head -c 1048576 /dev/zero | tr '\\0' o\n"
                       "  head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                       "  i=$((i+1)); done\n",
                       true);
  auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  // 8u << 20 is 8 MiB, within the capture limit, so each stream comes back whole with no marker.
  EXPECT_EQ(r->stdout_bytes, std::string(8u << 20, 'o'));
  EXPECT_EQ(r->stderr_bytes, std::string(8u << 20, 'e'));
}

// The cases are a clean exit, a nonzero code and death by signal. exit_code and signal are each
// empty when the other applies, and output written before a kill is still kept.
TEST(SimulatorProcess, OutcomeStatusTable) {
  TempDir dir;
  struct Case {
    std::string script;
    bool success;
    std::optional<int> code, signal;
    std::string out, err;
  } cases[] = {
      {"echo out; echo warn >&2; exit 0", true, 0, std::nullopt, "out\n", "warn\n"},
      {"echo partial; exit 3", false, 3, std::nullopt, "partial\n", ""},
      {"echo before; echo err >&2; kill -9 $$", false, std::nullopt, SIGKILL, "before\n", "err\n"},
  };
  for (const auto& c : cases) {
    auto exe = dir.write("sim", "#!/bin/sh\n" + c.script + "\n", true);
    auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->success(), c.success) << c.script;
    EXPECT_EQ(r->exit_code(), c.code) << c.script;
    EXPECT_EQ(r->signal(), c.signal) << c.script;
    EXPECT_EQ(r->stdout_bytes, c.out) << c.script;
    EXPECT_EQ(r->stderr_bytes, c.err) << c.script;
  }
}

TEST(SimulatorProcess, ChildSeesTheAgentsStandardInput) {
  TempDir dir;
  auto input = dir.write("stdin.txt", "from the agent's stdin\n");
  auto exe = dir.write("sim", "#!/bin/sh\ncat\n", true);
  // fd 0 is pointed at the file only for the run, then restored from this saved copy.
  int saved = ::dup(STDIN_FILENO);
  int fd = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "from the agent's stdin\n");
}

TEST(SimulatorProcess, LongOutputKeepsItsFirstAndLastHalves) {
  TempDir dir;
  constexpr std::size_t kMiB = 1u << 20;
  auto exe = dir.write("sim",
                       "#!/bin/sh\n"
                       "head -c 9437184 /dev/zero | tr '\\0' h\n"  // 9 MiB
                       "head -c 2097152 /dev/zero | tr '\\0' m\n"  // 2 MiB
                       "head -c 9437184 /dev/zero | tr '\\0' t\n"  // 9 MiB
                       "echo short >&2\n",
                       true);
  auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
  ASSERT_TRUE(r.ok());
  // Worked example: 20 MiB are written and the kept size is kCaptureLimit plus the marker, so the
  // limit is 16 MiB. The first 8 MiB (all h) and last 8 MiB (all t) stay. The 4 MiB between them
  // (1 MiB of h, 2 MiB of m, 1 MiB of t) become the marker.
  const std::string marker = "\n[... " + std::to_string(4 * kMiB) + " bytes left out ...]\n";
  ASSERT_EQ(r->stdout_bytes.size(), kCaptureLimit + marker.size());
  EXPECT_EQ(r->stdout_bytes, std::string(8 * kMiB, 'h') + marker + std::string(8 * kMiB, 't'));
  EXPECT_EQ(r->stderr_bytes, "short\n");
}

// Process ids of a stand-in that starts a sleeper of its own: the child's
// from the cell, the sleeper's from a file the stand-in writes.
struct ChildWithSleeper {
  TempDir dir;
  // Shared with the run, which stores the child's pid here once it starts.
  SharedPidCell cell = std::make_shared<PidCell>(0);
  // The run itself, on its own thread, so the test can signal the child while it runs.
  std::future<Result<SimulatorOutput, std::error_code>> outcome;
  // Stays 0 if the pid file never appears; the tests assert it is positive, and the destructor
  // skips 0.
  pid_t sleeper = 0;

  // `leader_waits`: the child lives on until signalled, else it exits at
  // once. It never waits for the sleeper: a shell that reaped it first would
  // leave this process nothing to wait for.
  explicit ChildWithSleeper(bool leader_waits) {
    // Orphans come to this process, so the sleeper can be waited for here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const auto pid_file = dir.path() / "sleeper.pid";
    // The id goes to a .tmp file that is then renamed, so the loop below never reads a
    // half-written pid file.
    auto exe = dir.write("sim",
                         "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $! > " + pid_file.string() + ".tmp\nmv " +
                             pid_file.string() + ".tmp " + pid_file.string() + "\n" +
                             (leader_waits ? "exec sleep 1000\n" : ""),
                         true);
    outcome = std::async(std::launch::async,
                         [exe, cell = cell] { return run_simulator_process(exe.string(), "x", cell, "ngspice"); });
    // Waits at most 1000 × 10 ms, about 10 s, for the pid file.
    for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(pid_file) >> sleeper;
    // Until the shell has become the sleep it execs, a sleeper killed first
    // would be reaped by the shell.
    auto leader_is_sleep = [&] {
      std::string comm;
      // /proc/<pid>/comm names the program the leader runs now, "sleep" once the exec has
      // happened.
      std::ifstream("/proc/" + std::to_string(cell->load()) + "/comm") >> comm;
      return comm == "sleep";
    };
    for (int i = 0; leader_waits && i < 1000 && !leader_is_sleep(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ChildWithSleeper() {
    // Ends and reaps a sleeper still alive, so no process outlives the test. Tests that reaped it
    // themselves set sleeper to 0 first.
    if (sleeper > 0 && ::kill(sleeper, SIGKILL) == 0) ::waitpid(sleeper, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // How the sleeper ended, once it has; none while it lives on.
  std::optional<int> sleeper_signal(bool wait) const {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the sleeper lives, giving none; a sleeper that exited
    // without a signal gives -1.
    if (::waitpid(sleeper, &status, wait ? 0 : WNOHANG) != sleeper) return std::nullopt;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

TEST(SimulatorProcess, GroupSignalEndsTheChildAndWhatItStarted) {
  ChildWithSleeper run(true);
  ASSERT_GT(run.sleeper, 0);
  ASSERT_NE(run.cell->load(), 0u);
  // One SIGTERM to the group reaches both the leader and the background sleeper.
  EXPECT_TRUE(signal_simulator_group(run.cell->load(), SIGTERM));
  ASSERT_EQ(run.outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the child lives on";
  auto r = run.outcome.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal(), SIGTERM);
  EXPECT_EQ(run.sleeper_signal(true), SIGTERM);
  // The sleeper is already reaped here, so the destructor must not kill or wait on an id that may
  // be reused.
  run.sleeper = 0;
}

TEST(SimulatorProcess, NothingIsSignalledOnceTheChildIsReaped) {
  ChildWithSleeper run(false);
  ASSERT_GT(run.sleeper, 0);
  auto r = run.outcome.get();
  ASSERT_TRUE(r.ok());
  // Its group lives on in the sleeper, yet the reaped leader's id is not used.
  EXPECT_FALSE(signal_simulator_group(run.cell->load(), SIGKILL));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The sleeper is neither ended nor reaped after 100 ms, and kill with signal 0 confirms it still
  // runs.
  EXPECT_EQ(run.sleeper_signal(false), std::nullopt);
  EXPECT_EQ(::kill(run.sleeper, 0), 0);
}

// Quitting ends the running child with its group and its folder, and starts
// nothing after; in a process of its own, since it is for good.
TEST(SimulatorProcessDeathTest, QuitEndsTheRunAndStartsNoOther) {
  // The threadsafe style runs the test afresh in a new process rather than forking one that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto quit_during_a_run = [] {
    // Each failed step exits with its own code from 10 to 15; only a run where every check passes
    // exits 0.
    auto folder = TempFolder::create("sorvane-ngspice-");
    if (!folder) std::_Exit(10);
    const auto script = folder->path() / "sim";
    std::ofstream(script) << "#!/bin/sh\nsleep 1000 &\nwait\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto cell = std::make_shared<PidCell>(0);
    auto outcome = std::async(std::launch::async, [&] { return run_simulator_process(script, "x", cell, "ngspice"); });
    for (int i = 0; i < 1000 && cell->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto started = std::chrono::steady_clock::now();
    // Given 700 ms, quitting must return within 650 ms, remove the run's folder and end the child
    // by SIGKILL.
    end_simulations_for_exit(std::chrono::milliseconds(700));
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(650)) std::_Exit(11);
    if (std::filesystem::exists(folder->path())) std::_Exit(12);
    auto r = outcome.get();
    if (!r.ok() || r->signal() != SIGKILL) std::_Exit(13);
    // After quitting, a new run fails with operation_canceled and no temp folder can be created.
    auto again = run_simulator_process("/bin/true", "x", nullptr, "ngspice");
    if (again.ok() || again.error() != std::errc::operation_canceled) std::_Exit(14);
    if (TempFolder::create("sorvane-ngspice-").ok()) std::_Exit(15);
    std::_Exit(0);
  };
  EXPECT_EXIT(quit_during_a_run(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvane
