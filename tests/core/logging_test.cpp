/*
 * Checks how Filter::parse reads comma-separated target=level directives and an optional message
 * pattern after '/', then checks the installed logger's line format and the capture helper. Each
 * parsed filter is asked enabled() for one target and level, or message_allowed() for a message.
 * The Logger tests call install() with an ostream sink and log through agent(), websocket() and
 * simulator(). They then reinstall with the empty filter, which the first cases show lets only
 * errors through.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "support/log_capture.hpp"

namespace sorvane::log {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;

// Short aliases keep the case table aligned. The cases show that W and S sit below A on the ::
// path, so a directive for A also covers them.
constexpr std::string_view A = kAgentTarget;
constexpr std::string_view W = kWebsocketTarget;
constexpr std::string_view S = kSimulatorTarget;

// One row gives the filter text, the record's target and level, and whether enabled() must let it
// through.
struct Case {
  std::string filter;
  std::string_view target;
  spdlog::level::level_enum level;
  bool written;
};

TEST(LogFilter, DecidesPerTargetAndLevel) {
  const Case cases[] = {
      // Unset, empty or nothing valid: errors only.
      {"", A, err, true},
      {"", A, warn, false},
      {"  ", W, err, true},
      {"bogus=loud", S, err, true},
      {"bogus=loud", S, warn, false},
      // A bare level is the default for every target.
      {"info", W, info, true},
      {"info", S, debug, false},
      {"WARN", A, warn, true},
      {"warning", A, info, false},
      {"off", A, err, false},
      // A target covers itself and what lies below it on the :: path.
      {"sorvane_agent=info", W, info, true},
      {"sorvane_agent::web=info", W, info, false},
      {"sorvane_agent::websocket=debug", W, debug, true},
      {"sorvane_agent::websocket=debug", S, err, false},
      // The most specific directive wins, in either order.
      {"sorvane_agent=error,sorvane_agent::simulator=trace", S, trace, true},
      {"sorvane_agent::simulator=trace,sorvane_agent=error", S, trace, true},
      {"sorvane_agent::simulator=trace,sorvane_agent=error", A, warn, false},
      {"info,sorvane_agent::websocket=off", W, err, false},
      {"info,sorvane_agent::websocket=off", A, info, true},
      // A bare target enables all its levels.
      {"sorvane_agent::simulator", S, trace, true},
      // A later equal directive wins.
      {"info,error", A, info, false},
      // Malformed parts are ignored, the rest applies.
      {"sorvane_agent=loud,info", A, info, true},
      {"=info,warn", A, warn, true},
      {"a=b=c,debug", W, debug, true},
      {" sorvane_agent = info ", A, info, true},
  };
  // Each row parses a fresh filter, so no directive carries over from one row to the next.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    EXPECT_EQ(f.enabled(c.target, c.level), c.written) << "filter '" << c.filter << "' target " << c.target << " level "
                                                       << spdlog::level::to_string_view(c.level).data();
  }
}

// Empty parts between commas are not reported. Four parts give two warnings, one for the bad level
// and one for the missing target, in input order.
TEST(LogFilter, ReportsMalformedDirectives) {
  std::vector<std::string> warnings;
  Filter::parse("info,sorvane_agent=loud,,=debug", &warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("sorvane_agent=loud"), std::string::npos);
  EXPECT_NE(warnings[1].find("=debug"), std::string::npos);

  warnings.clear();
  // A pattern that does not compile is reported and dropped, but the level before the '/' still
  // applies.
  auto f = Filter::parse("info/(unclosed", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(f.has_message_pattern());
  EXPECT_TRUE(f.enabled(A, info));
}

TEST(LogFilter, MessagePatternKeepsMatchingRecords) {
  // The pattern is searched for inside the message and need not cover all of it, since the first
  // record has text before "started".
  auto f = Filter::parse("info/started on port \\d+");
  EXPECT_TRUE(f.message_allowed("Sorvane Agent started on port 9347"));
  EXPECT_FALSE(f.message_allowed("Client connected"));
}

TEST(Logger, WritesOneLinePerRecordWithTimeLevelTarget) {
  std::ostringstream out;
  ::testing::internal::CaptureStderr();
  install("info,sorvane_agent::simulator=off,nonsense=x", ColorStyle::never,
          std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  std::string warnings = ::testing::internal::GetCapturedStderr();

  agent().info("Sorvane Agent started on port {}", 9347);
  websocket().debug("not written");
  simulator().error("not written either");
  // The check below looks only for the text before the embedded newline.
  websocket().warn("two\nlines");
  // Puts the logger back to the empty filter before the checks run.
  install("", ColorStyle::never);

  EXPECT_NE(warnings.find("nonsense=x"), std::string::npos);
  std::string text = out.str();
  EXPECT_EQ(text.find("not written"), std::string::npos);
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  // 2026-12-15T11:30:00.123456Z info sorvane_agent: Sorvane Agent started on port 9347
  EXPECT_EQ(first.substr(4, 1), "-");
  EXPECT_EQ(first.substr(10, 1), "T");
  EXPECT_NE(first.find(" info sorvane_agent: Sorvane Agent started on port 9347"), std::string::npos) << first;
  // The warn level is written as "warning", and the target keeps its full :: path.
  EXPECT_NE(text.find(" warning sorvane_agent::websocket: two"), std::string::npos) << text;
}

TEST(Logger, CaptureSeesTargetsAndLevels) {
  // The capture records the target, level and formatted message of each record while it is alive,
  // so contains() sees the arguments already substituted.
  sorvane::test::LogCapture capture;
  simulator().info("ngspice process started with PID: {}", 42);
  EXPECT_TRUE(capture.contains(S, info, "ngspice process started with PID: 42"));
}

}  // namespace
}  // namespace sorvane::log
