/*
 * Checks detect_simulators. It asks a StubWhich for each of the two simulator paths, stores the
 * answers in the app state, and logs one line per simulator on the agent target. A second test
 * checks the extra warning on the simulator target when the found program is a script. Both tests
 * skip when something exists at the fixed install paths.
 */
#include "main/app/detection.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "simulator/child/confinement.hpp"
#include "simulator/discovery/simulators.hpp"
#include "simulator/paths.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
using test::LogCapture;
using test::StubWhich;

TEST(DetectSimulators, StoresWhatTheFindersReturnAndLogsEachOutcome) {
  // The expectations assume nothing exists at these fixed paths, so the test is skipped otherwise.
  if (path_exists(std::string(kLtspiceExecutable))) GTEST_SKIP() << "LTspice is installed at its fixed path";
  for (auto c : kNgspiceExecutables) {
    if (path_exists(std::string(c))) GTEST_SKIP() << "ngspice is installed at " << c;
  }
  struct Case {
    std::optional<std::string> ltspice;
    std::optional<std::string> ngspice;
  } cases[] = {
      {"/w/LTspice", std::nullopt},
      {std::nullopt, std::nullopt},
      {"/w/My LTspice", " /w/bin/ngspice"},  // stored as the finder returns it
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    // The stub and the capture are scoped to one row, so each row sees only its own answers and
    // records.
    StubWhich which(StubWhich::answering(c.ltspice, c.ngspice));
    LogCapture capture;
    auto state = make_app_state();
    // run_to_end blocks until detect_simulators has finished on rt.
    test::run_to_end(rt, detect_simulators(state));

    // The expected second path is the stub's answer without its leading space.
    std::optional<std::string> ngspice_trimmed;
    if (c.ngspice) ngspice_trimmed = "/w/bin/ngspice";
    EXPECT_EQ(state->ltspice_path.get(), c.ltspice);
    EXPECT_EQ(state->ngspice_path.get(), ngspice_trimmed);
    // Nothing from detection still holds the state once it returns; only this test does.
    EXPECT_EQ(state.use_count(), 1);

    // Only records on the agent target are compared, so lines on other targets do not matter here.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> agent_lines;
    for (const auto& r : capture.records()) {
      if (r.target == log::kAgentTarget) agent_lines.emplace_back(r.level, r.message);
    }
    decltype(agent_lines) expected;
    // A found path gives info with the path, and a missing one gives warn. There is one line each,
    // first simulator first.
    expected.emplace_back(c.ltspice ? info : warn,
                          c.ltspice ? "LTspice detected at: " + *c.ltspice : "LTspice not found");
    expected.emplace_back(ngspice_trimmed ? info : warn,
                          ngspice_trimmed ? "ngspice detected at: " + *ngspice_trimmed : "ngspice not found");
    EXPECT_EQ(agent_lines, expected);
  }
}

// A wrapper script found as ngspice is confined with room to start programs,
// and detection says so once; the real program gets no such line.
TEST(DetectSimulators, WarnsWhenTheNgspiceFoundIsAScript) {
  for (auto c : kNgspiceExecutables) {
    if (path_exists(std::string(c))) GTEST_SKIP() << "ngspice is installed at " << c;
  }
  test::TempDir dir;
  // Writes a two-line shell script that re-executes another program, at bin/ngspice in the temp
  // directory.
  const auto script = dir.write("bin/ngspice", "#!/bin/sh\nexec /usr/bin/ngspice \"$@\"\n", true);
  // This is a real binary, which must get no warning.
  const std::string elf = "/bin/true";
  Runtime rt(2);
  for (const auto& ngspice : {script.string(), elf}) {
    StubWhich which(StubWhich::answering(std::nullopt, ngspice));
    LogCapture capture;
    test::run_to_end(rt, detect_simulators(make_app_state()));
    std::vector<std::pair<spdlog::level::level_enum, std::string>> warnings;
    for (const auto& r : capture.records()) {
      if (r.target == log::kSimulatorTarget && r.level == warn) warnings.emplace_back(r.level, r.message);
    }
    decltype(warnings) expected;
    // When confinement is unavailable on this host, no warning is expected even for the script.
    if (ngspice == script.string() && !confinement_unavailable()) {
      expected.emplace_back(warn, "ngspice runs confined but may start programs: " + ngspice + " is a script");
    }
    EXPECT_EQ(warnings, expected) << ngspice;
  }
}

}  // namespace
}  // namespace sorvane
