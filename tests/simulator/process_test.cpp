/*
 * Runs run_simulator_process against shell scripts written into a temporary directory and checks
 * what it returns and logs. Each test writes an executable script and runs it with a netlist path,
 * an optional shared PidCell and a simulator name. It then inspects the result's outcome and its
 * captured stdout and stderr bytes. The cell's use count shows whether the call let go of its
 * reference before returning, and LogCapture checks the start line that names the PID.
 */
#include "simulator/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "core/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

using test::LogCapture;
using test::TempDir;

// A program that cannot be started fails with no_such_file_or_directory. The cell still holds 0,
// only the test owns it, and no log record is written, because no process ever started.
TEST(SimulatorProcess, MissingExecutableIsAStartErrorWithoutLogOrPid) {
  LogCapture capture;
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
  // The script prints its own PID, then each argument in brackets on its own line, then its
  // working directory, so one stdout comparison covers the PID, the exact argument list and the
  // directory.
  auto exe = dir.write("sim", "#!/bin/sh\necho \"$$\"\nfor a in \"$@\"; do echo \"[$a]\"; done\npwd\n", true);
  LogCapture capture;
  auto cell = std::make_shared<PidCell>(0);
  // The netlist path contains a space, so a single bracketed line for it shows it arrived as one
  // argument.
  auto r = run_simulator_process(exe.string(), "/some where/circuit.net", cell, "LTspice");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->success());
  auto pid = std::to_string(cell->load());
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The child's first line must equal the PID stored in the cell, and its last line must be the
  // test's own working directory, which the child inherits.
  EXPECT_EQ(r->stdout_bytes, pid + "\n[-b]\n[/some where/circuit.net]\n" + cwd + "\n");
  EXPECT_EQ(cell.use_count(), 1);  // the job let go of its reference
  EXPECT_TRUE(capture.contains(sorvane::log::kSimulatorTarget, spdlog::level::info, "LTspice process started with PID: " + pid));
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
  // A null cell is accepted; the run still succeeds and returns both streams.
  auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  // 8u << 20 is 8 x 1048576 = 8388608 bytes, the eight 1 MiB chunks written to each stream.
  // Reading one pipe to the end before the other would leave the child blocked on the full one.
  EXPECT_EQ(r->stdout_bytes, std::string(8u << 20, 'o'));
  EXPECT_EQ(r->stderr_bytes, std::string(8u << 20, 'e'));
}

// Exit status 0 is the only success. Exit 3 gives exit_code 3 and no signal, while kill -9 gives
// SIGKILL and no exit code. Output written before the exit or the kill is still captured.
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
    // Each case overwrites the same "sim" script before running it.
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
  // The real stdin is kept with dup so it can be put back after the call; until then descriptor 0
  // reads the file.
  int saved = ::dup(STDIN_FILENO);
  int fd = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  // The script runs cat, so its stdout is whatever it read from the descriptor 0 it inherited.
  auto r = run_simulator_process(exe.string(), "x", nullptr, "ngspice");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_bytes, "from the agent's stdin\n");
}

}  // namespace
}  // namespace sorvane
