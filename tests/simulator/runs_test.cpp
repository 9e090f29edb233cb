// The two runs end to end: ngspice for real, LTspice through the stand-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "run_support.hpp"
#include "simulator/child/process.hpp"
#include "simulator/engine.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/ngspice/run.hpp"
#include "simulator/run_files.hpp"
#include "support/log_capture.hpp"

namespace sorvane {
namespace {

using test::EnvVar;
using test::LogCapture;
using test::RunTest;
namespace fs = std::filesystem;

constexpr const char* kNgspice = "/usr/bin/ngspice";

const Trace* find_trace(const SimulationResults& r, std::string_view name) {
  for (const auto& t : r.traces) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A 1 V step into R = 1k, C = 1u: v(out) = 1 - exp(-t / 1 ms).
const std::string kRcStep =
    "* rc step\n"
    "V1 in 0 PWL(0 0 1n 1)\n"
    "R1 in out 1k\n"
    "C1 out 0 1u\n"
    ".tran 10u 5m\n"
    ".end\n";

void expect_rc_step(const SimulationResults& r, std::string_view out_name, double tolerance) {
  EXPECT_EQ(r.analysis_type, "transient");
  EXPECT_EQ(r.x_axis_label, "time");
  const Trace* out = find_trace(r, out_name);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->data.size(), r.time.size());
  ASSERT_GT(r.time.size(), 100u);
  EXPECT_NEAR(r.time.back(), 5e-3, 1e-9);
  for (std::size_t i = 0; i < r.time.size(); ++i) {
    double t = r.time[i];
    EXPECT_NEAR(out->data[i], 1 - std::exp(-t / 1e-3), tolerance) << "t=" << t;
  }
  EXPECT_EQ(out->unit, "V");
}

// Waits until the run has published its child's pid, then kills the child.
std::thread killer(const SharedPidCell& cell) {
  return std::thread([cell] {
    for (int i = 0; i < 6000 && cell->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cell->load() != 0) ::kill(static_cast<pid_t>(cell->load()), SIGKILL);
  });
}

class NgspiceRun : public RunTest {};

TEST_F(NgspiceRun, RcStepFollowsTheExponential) {
  LogCapture capture;
  auto cell = std::make_shared<PidCell>(0);
  auto r = test::finish(run_ngspice(kNgspice, kRcStep, "smooth", cell));
  ASSERT_TRUE(r.ok()) << r.error();
  expect_rc_step(*r, "v(out)", 2e-3);
  EXPECT_NE(cell->load(), 0u);
  EXPECT_TRUE(tmp_entries().empty());
  auto created = capture.matching("Created temp directory for ngspice: ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].message.find((tmp() / "sorvane-ngspice-").string()), std::string::npos);
  EXPECT_EQ(created[0].message.size(), std::string("Created temp directory for ngspice: ").size() +
                                           (tmp() / "sorvane-ngspice-XXXXXX").string().size());
  EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::info, "Running ngspice simulation..."));
  EXPECT_FALSE(capture.matching("ngspice process started with PID: ").empty());
  EXPECT_FALSE(capture.matching("ngspice stdout: ").empty());
  EXPECT_FALSE(capture.matching("Parsing ngspice raw file: ").empty());
}

TEST_F(NgspiceRun, AcLowPassFollowsTheMagnitude) {
  // fc = 1 / (2 pi R C) with R = 1k, C = 159.155n: 1 kHz.
  const std::string netlist =
      "* rc low-pass\nV1 in 0 AC 1\nR1 in out 1k\nC1 out 0 159.155n\n.ac dec 10 10 100k\n.end\n";
  auto r = test::finish(run_ngspice(kNgspice, netlist, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->analysis_type, "ac");
  EXPECT_EQ(r->x_axis_label, "frequency");
  const Trace* out = find_trace(*r, "v(out)");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(r->time.size(), 41u);
  for (std::size_t i = 0; i < r->time.size(); ++i) {
    double ratio = r->time[i] / 1000.0;
    EXPECT_NEAR(out->data[i], 1 / std::sqrt(1 + ratio * ratio), 1e-4) << "f=" << r->time[i];
  }
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, DcSweepAndOperatingPoint) {
  auto dc = test::finish(run_ngspice(kNgspice, "* divider\nV1 in 0 1\nR1 in out 1k\nR2 out 0 3k\n.dc V1 0 4 1\n.end",
                                     "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(dc.ok()) << dc.error();
  EXPECT_EQ(dc->analysis_type, "dc");
  EXPECT_EQ(dc->time, (std::vector<double>{0, 1, 2, 3, 4}));
  const Trace* out = find_trace(*dc, "v(out)");
  ASSERT_NE(out, nullptr);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(out->data[i], 0.75 * static_cast<double>(i), 1e-9);

  // No end line at all: the agent adds one.
  auto op = test::finish(run_ngspice(kNgspice, "* divider\nV1 in 0 2\nR1 in out 1k\nR2 out 0 1k\n.op", "smooth",
                                     std::make_shared<PidCell>(0)));
  ASSERT_TRUE(op.ok()) << op.error();
  EXPECT_EQ(op->analysis_type, "dc");
  const Trace* mid = find_trace(*op, "v(out)");
  ASSERT_NE(mid, nullptr);
  ASSERT_EQ(mid->data.size(), 1u);
  EXPECT_NEAR(mid->data[0], 1.0, 1e-9);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, FailingNetlistsGiveErrorLinesAndHints) {
  const std::string pwl_tip =
      "\xF0\x9F\x92\xA1 Sorvane Tip: Resistors cannot use PWL (Piece-Wise Linear). PWL is only for voltage/current "
      "sources.\n"
      "Alternatives for variable resistance:\n"
      "  \xE2\x80\xA2 Use a fixed resistor: Rload node1 node2 10k\n"
      "  \xE2\x80\xA2 Use a behavioral current source: Gload node1 node2 cur='V(node1)/R_value'\n"
      "  \xE2\x80\xA2 Use ngspice behavioral resistor: Rload node1 node2 r='table(time, 0, 10, 1, 20)'";
  struct Case {
    std::string name, netlist, error;
  } cases[] = {
      {"unknown device", "* t\nV1 in 0 1\nR1 in out 1k\nX1 out 0 nosub\n.op\n.end",
       "Error: unknown subckt: x1 out 0 nosub\nSimulation interrupted due to error!"},
      {"missing model", "* t\nV1 in 0 1\nR1 in out 1k\nD1 out 0 DMISSING\n.op\n.end",
       "Error on line 4 or its substitute:\nd1 out 0 dmissing\nSimulation interrupted due to error!"},
      {"resistor with a PWL value", "* t\nV1 in 0 1\nR1 in 0 PWL(0 1 1 2)\n.tran 1m 10m\n.end",
       "Error on line 3 or its substitute:\nr1 in 0 pwl(0 1 1 2)\n"
       "Simulation interrupted due to error!\n\n" +
           pwl_tip},
  };
  for (const auto& c : cases) {
    auto r = test::finish(run_ngspice(kNgspice, c.netlist, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(tmp_entries().empty()) << c.name;
  }
}

TEST_F(NgspiceRun, FloatingNodeStillGivesResults) {
  auto r = test::finish(run_ngspice(kNgspice, "* t\nV1 in 0 1\nR1 in 0 1k\nC1 a b 1u\n.op\n.end", "smooth",
                                    std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  // An operating point has no sweep: its first variable, v(in), is the x axis.
  ASSERT_EQ(r->time.size(), 1u);
  EXPECT_NEAR(r->time[0], 1.0, 1e-9);
  EXPECT_NE(find_trace(*r, "v(a)"), nullptr);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, TemporaryFolderWithASpace) {
  fs::path spaced = tmp() / "with space";
  fs::create_directories(spaced);
  EnvVar env("TMPDIR", spaced.string());
  auto r = test::finish(run_ngspice(kNgspice, kRcStep, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  expect_rc_step(*r, "v(out)", 2e-3);
  EXPECT_TRUE(fs::is_empty(spaced));
}

TEST_F(NgspiceRun, ControlBlocksAreRefusedBeforeAnythingRuns) {
  const fs::path canary = root().path() / "canary";
  const std::string shell = "shell touch " + canary.string() + "\n";
  const std::string netlists[] = {
      "* t\nV1 a 0 1\nR1 a 0 1k\n.op\n.control\n" + shell + ".endc\n.end\n",
      "* t\nV1 a 0 1\nR1 a 0 1k\n.op\n  .CONTROL\r\n" + shell + "  .EndC\r\n.end\r\n",
      "* t\nV1 a 0 1\nR1 a 0 1k\n.op\n\t.Control\n" + shell + ".endc",
      "*ng_script\n" + shell,
      "* t\nV1 a 0 1\nR1 a 0 1k\n.op\n  *# " + shell + ".end\n",
  };
  LogCapture capture;
  for (const auto& n : netlists) {
    auto r = test::finish(run_ngspice(kNgspice, n, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), kControlBlockRefused);
    EXPECT_FALSE(fs::exists(canary)) << n;
    EXPECT_TRUE(tmp_entries().empty());
  }
  EXPECT_TRUE(capture.matching("ngspice process started").empty());

  // Mentioned only in a comment, .control does not stop the run.
  auto ok = test::finish(run_ngspice(kNgspice, "* no .control block here\nV1 a 0 1\nR1 a 0 1k\n.op\n.end", "smooth",
                                     std::make_shared<PidCell>(0)));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->time.size(), 1u);
  EXPECT_NEAR(ok->time[0], 1.0, 1e-9);
}

// A stand-in ngspice that prints no error line and exits 1, with or without
// writing the raw file its write line names.
fs::path fake_ngspice(const test::TempDir& dir, bool write_raw) {
  std::string script =
      "#!/bin/sh\n"
      "echo 'plain output'\n"
      "echo 'complaint' >&2\n";
  if (write_raw) {
    // Shell built-ins only: a confined child may start no other program.
    script +=
        "while IFS= read -r line; do case \"$line\" in 'write '*' all') raw=${line#write }; raw=${raw% all};; "
        "esac; done < \"$2\"\n"
        "printf 'Title: t\\nPlotname: Operating Point\\nFlags: real\\nNo. Variables: 2\\nNo. Points: 1\\n"
        "Variables:\\n\\t0\\tv(a)\\tvoltage\\n\\t1\\tv(b)\\tvoltage\\nValues:\\n 0\\t1.5\\n\\t2.5\\n' > \"$raw\"\n";
  }
  script += "exit 1\n";
  return dir.write(write_raw ? "ngspice-raw" : "ngspice-noraw", script, true);
}

TEST_F(NgspiceRun, ExitStatusIsNotConsulted) {
  LogCapture capture;
  auto with_raw = test::finish(
      run_ngspice(fake_ngspice(root(), true).string(), "* t\n.end", "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(with_raw.ok()) << with_raw.error();
  EXPECT_EQ(with_raw->time, std::vector<double>{1.5});
  EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::info, R"(ngspice stdout: plain output\n)"));
  EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::warn, R"(ngspice stderr: complaint\n)"));

  auto without = test::finish(
      run_ngspice(fake_ngspice(root(), false).string(), "* t\n.end", "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(),
            "No .raw file generated - simulation may have failed.\nStdout: plain output\n\nStderr: complaint\n");
  EXPECT_TRUE(tmp_entries().empty());
}

// A stand-in's standard output passes the capture's limit, with 9 MB of
// warnings before and after one error line: the capture keeps no copy of
// it, yet the run fails with it. A raw file is written, so missing the line
// would report results.
TEST_F(NgspiceRun, AnErrorLineInTheMiddleOfALongOutputFailsTheRun) {
  set_confinement_mode(ConfinementMode::off);  // the stand-in starts programs
  const std::string warnings = "yes 'Warning: the stand-in warns about nothing in particular' | head -n 150000\n";
  auto exe = root().write(
      "ngspice-long",
      "#!/bin/sh\n"
      "raw=$(sed -n 's/^write \\(.*\\) all$/\\1/p' \"$2\")\n" +
          warnings + "echo 'Error: the one error in the middle'\n" + warnings +
          "echo 'a word on the other stream' >&2\n"
          "printf 'Title: t\\nPlotname: Operating Point\\nFlags: real\\nNo. Variables: 1\\n"
          "No. Points: 1\\nVariables:\\n\\t0\\tv(a)\\tvoltage\\nValues:\\n 0\\t1.5\\n' > \"$raw\"\n",
      true);
  LogCapture capture;
  auto r = test::finish(
      run_ngspice(exe.string(), "* t\nV1 a 0 1.5\n.op\n.end\n", "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(r.ok()) << "the run gave results";
  EXPECT_EQ(r.error(), "Error: the one error in the middle");
  // What is logged is what the capture kept: no error line.
  auto logged = capture.matching("ngspice stdout: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message.find("Error: the one"), std::string::npos);
  EXPECT_NE(logged[0].message.find("bytes left out ...]"), std::string::npos);
  EXPECT_LE(logged[0].message.size(), 2 * kCaptureLimit);
  EXPECT_TRUE(tmp_entries().empty());
}

// A control block in a file the netlist pulls in: refused as the page's own
// would be. Run unconfined, so the check alone keeps the canary away.
TEST_F(NgspiceRun, ControlBlocksInIncludedFilesAreRefused) {
  set_confinement_mode(ConfinementMode::off);
  const fs::path canary = root().path() / "canary";
  const std::string block = ".control\nshell touch " + canary.string() + "\n.endc\n";
  root().write("lib/direct.lib", "* models\n" + block);
  root().write("lib/outer.lib", "* outer\n.include sub/inner.lib\n");
  root().write("lib/sub/inner.lib", "* inner\n.inc ../deepest.lib\n");
  root().write("lib/deepest.lib", block);
  root().write("home/Downloads/x.lib", block);
  root().write("lib/sections.lib", ".lib TT\n" + block + ".endl TT\n");
  struct Case {
    std::string name, line;
    fs::path file;
  } cases[] = {
      {"direct", ".include " + (root().path() / "lib/direct.lib").string(), root().path() / "lib/direct.lib"},
      {"two deep", ".include '" + (root().path() / "lib/outer.lib").string() + "'",
       root().path() / "lib/sub/../deepest.lib"},
      {"home folder", ".include ~/Downloads/x.lib", home() / "Downloads/x.lib"},
      {"library section", ".lib " + (root().path() / "lib/sections.lib").string() + " TT",
       root().path() / "lib/sections.lib"},
  };
  for (const auto& c : cases) {
    // The route works: ngspice itself runs the block.
    const fs::path cir = root().path() / "direct.cir";
    std::ofstream(cir) << "* t\n" << c.line << "\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n";
    ASSERT_TRUE(run_child(kNgspice, {"-b", cir.string()}).ok());
    ASSERT_TRUE(fs::exists(canary)) << c.name;
    fs::remove(canary);

    LogCapture capture;
    auto r = test::finish(run_ngspice(kNgspice, "* t\n" + c.line + "\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n", "smooth",
                                      std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok()) << c.name;
    // The old first sentence stays, so pages matching on it still match.
    EXPECT_EQ(r.error(),
              std::string(kControlBlockRefused) + ". Control lines found in the included file: " + c.file.string())
        << c.name;
    EXPECT_FALSE(fs::exists(canary)) << c.name;
    EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::warn,
                                 "Netlist control block found in included file: " + c.file.string()))
        << c.name;
    EXPECT_TRUE(capture.matching("ngspice process started").empty()) << c.name;
    EXPECT_TRUE(tmp_entries().empty()) << c.name;
  }
}

// What ngspice itself prints for the canary line `echo error VAR=$program`
// (in any letter case) when it ran it as a command.
bool canary_ran(std::string_view output) { return contains_ascii_nocase(output, "error var=ngspice"); }

// ngspice as a page might start it by hand: bare, unconfined, on the text.
std::string bare_ngspice_output(const fs::path& file, std::string_view netlist) {
  std::ofstream(file, std::ios::binary) << netlist;
  auto out = run_child(kNgspice, {"-b", file.string()}, {.null_stdin = true});
  return out ? out->stdout_bytes + out->stderr_bytes : std::string();
}

// Each spelling below ran the canary in real ngspice; the agent refuses the
// same text before ngspice sees it.
TEST_F(NgspiceRun, WhatNgspiceWouldRunIsRefused) {
  const std::string canary = "echo error VAR=$program";
  const std::string block = ".control\n" + canary + "\n.endc\n";
  const std::string lib = (root().path() / "lib").string();
  const std::string sp = (root().path() / "sp").string();
  root().write("lib/ctl.inc", "* models\n" + block);
  root().write("lib/ctl.lib", "* models\n.lib tt\n" + block + ".endl tt\n");
  root().write("lib/cr.inc", "* x\n.con\rtrol\n" + canary + "\n.en\rdc\n");
  root().write("lib/tab-star.inc", "* x\n*#\t" + canary + "\n");
  root().write("lib/nested.inc", "* clean\n.include sub.inc\n");
  root().write("lib/sub.inc", "* clean, but the sourcepath comes first\n");
  root().write("sp/sub.inc", block);
  root().write("sp/found.inc", block);
  root().write("work/cd-only.inc", block);
  // Start-up files may move ngspice's working folder and set its sourcepath.
  root().write("home/.spiceinit", "cd " + (root().path() / "work").string() + "\nsetcs sourcepath = ( " + sp + " )\n");
  // Lines ngspice may turn into "*#" lines, in an included file.
  root().write("lib/hash.inc", "* x\n=#" + canary + "\n");
  // A comma before "$" ends an include path; the comma stays in it.
  root().write("lib/ctl.inc,", block);
  // A library through a link: ngspice looks for its includes beside the real file.
  root().write("real/lib.lib", ".lib s\n.include nested.inc\n.endl s\n");
  root().write("real/nested.inc", block);
  root().write("link/nested.inc", "* clean\n");
  fs::create_symlink("../real/lib.lib", root().path() / "link/lib.lib");
  // ".lib" in a file that a library's section pulls in: from the library's folder.
  root().write("pdk/main.lib", ".lib s\n.include sub/a.inc\n.endl s\n");
  root().write("pdk/sub/a.inc", ".lib other.lib s2\n");
  root().write("pdk/other.lib", ".lib s2\n" + block + ".endl s2\n");
  root().write("pdk/sub/other.lib", ".lib s2\n.endl s2\n");
  // ".lib" in a file the netlist includes: from the netlist's folder, the run
  // folder, so "../" leaves it.
  root().write("else/deep/inc.inc", ".lib ../x/evil.lib s\n");
  root().write("else/x/evil.lib", ".lib s\n.endl s\n");
  root().write("tmp/x/evil.lib", ".lib s\n" + block + ".endl s\n");
  // Continuation lines in a library, and one across an included file's end.
  // (ngspice lower-cases a continuation line: the path on it is a plain name.)
  root().write("lib/joined.lib", ".lib s\n.lib\n+ ctl.lib tt\n.endl s\n");
  root().write("lib/backslashes.lib", ".lib s\n.lib \\\\\nctl.lib tt\n.endl s\n");
  root().write("lib/k.inc", ".lib\n");
  root().write("lib/across.lib", ".lib s\n.include k.inc\n+ ctl.lib tt\n.endl s\n");
  // A relative path longer than the system's limit once made absolute.
  std::string long_path;
  while (long_path.size() < 3900) long_path += std::string(100, 'd') + "/";
  long_path += std::string(4087 - long_path.size() - 4, 'e') + ".inc";
  fs::create_directories(root().path() / "work" / fs::path(long_path).parent_path());
  {
    const int work = ::open((root().path() / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::openat(work, long_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(work);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  // Bare ngspice reads its netlist from beside the run folders.
  fs::create_directories(tmp() / "bare");
  const std::set<std::string> kept = {"bare", "x"};
  const std::string tail = "\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n";
  const std::string ctl = lib + "/ctl.inc";
  struct Case {
    std::string name, netlist, file;  // the included file named, if any
    bool in_run_folder = false;       // `file` is relative to the run folder
    std::string error = {};           // another refusal than for a control line
    std::string printed = "error var=ngspice";
  } cases[] = {
      {"carriage return inside .control", "RC\n.con\rtrol\n" + canary + "\nquit\n.en\rdc" + tail, ""},
      {"title of 4,999 bytes", std::string(4999, 'T') + "*#" + canary + tail, ""},
      {"carriage return counted in the title", std::string(4998, 'T') + "\r*#" + canary + tail, ""},
      {"NUL counted in the title", "T" + std::string(1, '\0') + std::string(4997, 'x') + "*#" + canary + tail, ""},
      {"tab after *#", "t\n*#\t" + canary + tail, ""},
      {"semicolon after *#", "t\n*#;" + canary + tail, ""},
      {"form feed and semicolon after *#", "t\n*#\f;" + canary + tail, ""},
      {"hash word, then a second command", "t\n*# #x ; " + canary + tail, ""},
      {"hash word, then a shell command", "t\n*# # note `echo error var=ng''spice >&2`" + tail, ""},
      {"form feed after .include", "t\n.include\f" + ctl + tail, ctl},
      {"vertical tab after .include", "t\n.include\v" + ctl + tail, ctl},
      {"semicolon after the path", "t\n.include " + ctl + ";x" + tail, ctl},
      {"two slashes after the path", "t\n.include " + ctl + "//x" + tail, ctl},
      {"text after the closing quote", "t\n.include \"" + ctl + "\"x" + tail, ctl},
      {"longer directive word", "t\n.includethis " + ctl + tail, ctl},
      {"NUL after the path", "t\n.include " + ctl + std::string(1, '\0') + "x" + tail, ctl},
      {"include on the title line", ".include " + ctl + tail, ctl},
      {".lib with form feeds", "t\n.lib\f" + lib + "/ctl.lib\ftt" + tail, lib + "/ctl.lib"},
      {".lib with an unclosed quote", "t\n.lib \"" + lib + "/ctl.lib tt" + tail, lib + "/ctl.lib"},
      {".lib with a quote as a blank", "t\n.lib " + lib + "/ctl.lib\"tt" + tail, lib + "/ctl.lib"},
      {"included: carriage return inside .control", "t\n.include " + lib + "/cr.inc" + tail, lib + "/cr.inc"},
      {"included: tab after *#", "t\n.include " + lib + "/tab-star.inc" + tail, lib + "/tab-star.inc"},
      {"found from the working folder", "t\n.include cd-only.inc" + tail,
       (root().path() / "work/cd-only.inc").string()},
      {"found in the sourcepath", "t\n.include found.inc" + tail, sp + "/found.inc"},
      {"the sourcepath before the includer's folder", "t\n.include " + lib + "/nested.inc" + tail, sp + "/sub.inc"},
      // ngspice writes a "*" over the first character of many lines first.
      {"second character #, after =", "test\nv1 1 0 1\nr1 1 0 1\n=#" + canary + "\n.op\n.end\n", ""},
      {"second character #, indented", "t\n \t=#" + canary + tail, ""},
      {"second character #, after a form feed", "t\n\f#" + canary + tail, ""},
      {"second character #, in an unused subcircuit",
       "test\nv1 1 0 1\nr1 1 0 1\n.subckt unused a b\nr#" + canary + "\n.ends\n.op\n.end\n", ""},
      {"second character #, a B source", "test\nv1 1 0 1\nr1 1 0 1\nb#echo error var_$program v=1\n.op\n.end\n", "",
       false, "", "error var_ngspice"},
      {"second character #, in an included file", "t\n.include " + lib + "/hash.inc" + tail, lib + "/hash.inc"},
      {"a title that becomes *ng_script", "=ng_script\nalias q echo\nq error VAR=$program\n.end\n", ""},
      {".title *ng_script", "test\n.title *NG_SCRIPT\nalias q echo\nq error VAR=$program\n.end\n", ""},
      // In files pulled in.
      {"a comma before $ ends the path", "t\n.include " + ctl + ",$x" + tail, ctl + ","},
      {"a library's includes beside its real file",
       "t\n.lib " + (root().path() / "link/lib.lib").string() + " s" + tail,
       (root().path() / "link/../real/nested.inc").string()},
      {".lib in a file a library pulls in", "t\n.lib " + (root().path() / "pdk/main.lib").string() + " s" + tail,
       (root().path() / "pdk/other.lib").string()},
      {".lib in a file the netlist includes", "t\n.include " + (root().path() / "else/deep/inc.inc").string() + tail,
       "/../x/evil.lib", true},
      {"a .lib line continued in a library", "t\n.lib " + lib + "/joined.lib s" + tail, lib + "/ctl.lib"},
      {"a .lib line joined after two backslashes", "t\n.lib " + lib + "/backslashes.lib s" + tail, lib + "/ctl.lib"},
      {"a .lib line continued across an included file's end", "t\n.lib " + lib + "/across.lib s" + tail, "", false,
       "Cannot tell which files the netlist includes: a library line continues across the start or end of the "
       "included file: " +
           lib + "/across.lib"},
      {"a relative path too long made absolute", "t\n.include " + long_path + tail,
       (root().path() / "work").string() + "/" + long_path},
  };
  const std::string refused_in = std::string(kControlBlockRefused) + ". Control lines found in the included file: ";
  for (const auto& c : cases) {
    const std::string bare = bare_ngspice_output(tmp() / "bare/bare.cir", c.netlist);
    ASSERT_TRUE(contains_ascii_nocase(bare, c.printed)) << c.name << "\n" << bare.substr(0, 2000);

    auto r = test::finish(run_ngspice(kNgspice, c.netlist, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else if (c.in_run_folder) {
      const std::string start = refused_in + (tmp() / "sorvane-ngspice-").string();
      EXPECT_TRUE(r.error().starts_with(start) && r.error().ends_with(c.file) &&
                  r.error().size() == start.size() + 6 + c.file.size())
          << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.file.empty() ? std::string(kControlBlockRefused) : refused_in + c.file) << c.name;
    }
    EXPECT_EQ(tmp_entries(), kept) << c.name;
  }
}

// The run of a netlist whose diode D1 conducts from node a to ground
// simulates, with a diode's drop at a.
void expect_diode_drop(const std::string& netlist) {
  auto r = test::finish(run_ngspice(kNgspice, netlist, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  const Trace* a = find_trace(*r, "v(a)");
  ASSERT_NE(a, nullptr);
  EXPECT_GT(a->data.at(0), 0.5);
  EXPECT_LT(a->data.at(0), 1.0);
}

// Banners ngspice runs nothing for, in the netlist and in a file found through
// the sourcepath: the run simulates.
TEST_F(NgspiceRun, BannersAndModelsFromTheSourcepathSimulate) {
  const std::string banners = "*##########\n*#\n*#  \t\n*## echo error VAR=$program\n*##;echo error VAR=$program\n";
  root().write("sp/diode.lib", banners + ".model DFAST D(IS=2.52n RS=0.568 N=1.752)\n");
  root().write("home/.spiceinit", "setcs sourcepath = ( " + (root().path() / "sp").string() + " )\n");
  const std::string netlist = "* diode\n" + banners +
                              ".include diode.lib\nV1 in 0 5\nR1 in a 1k\nD1 a 0 DFAST\n.op\n.end\n";
  const std::string bare = bare_ngspice_output(root().path() / "bare.cir", netlist);
  EXPECT_FALSE(canary_ran(bare));
  EXPECT_NE(bare.find("No. of Data Rows"), std::string::npos) << bare;

  LogCapture capture;
  expect_diode_drop(netlist);
  // Once for where ngspice looks, once for the run.
  EXPECT_EQ(capture.matching("ngspice process started with PID: ").size(), 2u);
  EXPECT_TRUE(tmp_entries().empty());
}

// A library reached through a link finds its own include beside the real
// file, and its section headers are no includes, even with folders of their
// names beside it: it simulates, as in bare ngspice.
TEST_F(NgspiceRun, LibrariesThroughLinksAndWithSectionsSimulate) {
  root().write("models/real/diodes.lib",
               "* diodes\n.lib tt\n.include diode.mod\n.endl tt\n.lib ff\n.include diode.mod\n.endl ff\n");
  root().write("models/real/diode.mod", ".model DFAST D(IS=2.52n RS=0.568 N=1.752)\n");
  fs::create_directories(root().path() / "models/real/tt");
  fs::create_directories(root().path() / "models/real/ff");
  fs::create_directories(home() / "lib/tt");
  fs::create_directories(home() / "lib/ff");
  fs::create_symlink("../../models/real/diodes.lib", home() / "lib/diodes.lib");
  const std::string netlist = "* diode\n.lib ~/lib/diodes.lib tt\nV1 in 0 5\nR1 in a 1k\nD1 a 0 DFAST\n.op\n.end\n";
  const std::string bare = bare_ngspice_output(root().path() / "bare.cir", netlist);
  ASSERT_NE(bare.find("No. of Data Rows"), std::string::npos) << bare;

  expect_diode_drop(netlist);
  EXPECT_TRUE(tmp_entries().empty());
}

// What ngspice would read but that is no regular file is refused by name,
// at any depth; a FIFO stalls no run and feeds it nothing.
TEST_F(NgspiceRun, IncludesOfWhatIsNoRegularFileAreRefusedByName) {
  const fs::path fifo = root().path() / "lib/pipe.inc";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Whoever opens the FIFO for reading gets a control block.
  auto feed = [&] {
    return std::async(std::launch::async, [&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string block = ".control\necho error VAR=$program\n.endc\n";
      (void)!::write(fd, block.data(), block.size());
      ::close(fd);
    });
  };
  auto release = [&](std::future<void>& writer) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets a waiting writer's open return
    writer.wait();
    if (fd >= 0) ::close(fd);
  };
  const std::string tail = "\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n";
  {
    auto writer = feed();
    EXPECT_TRUE(canary_ran(bare_ngspice_output(root().path() / "bare.cir", "t\n.include " + fifo.string() + tail)));
    release(writer);
  }
  root().write("lib/outer.inc", "* outer\n.include pipe.inc\n");
  fs::create_directories(root().path() / "lib/folder.inc");
  struct Case {
    std::string name, line, file;
  } cases[] = {
      {"a FIFO", ".include " + fifo.string(), fifo.string()},
      {"a FIFO, one deep", ".include " + (root().path() / "lib/outer.inc").string(), fifo.string()},
      {"a device", ".lib /dev/zero tt", "/dev/zero"},
      {"a folder", ".include " + (root().path() / "lib/folder.inc").string(),
       (root().path() / "lib/folder.inc").string()},
  };
  for (const auto& c : cases) {
    auto writer = feed();
    auto run = std::async(std::launch::async, [&] {
      return test::finish(run_ngspice(kNgspice, "t\n" + c.line + tail, "smooth", std::make_shared<PidCell>(0)));
    });
    const bool answered = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release(writer);
    ASSERT_TRUE(answered) << c.name;
    auto r = run.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Only regular files can be included; not a regular file: " + c.file) << c.name;
    EXPECT_TRUE(tmp_entries().empty()) << c.name;
  }
}

// A stand-in that reports no search: a run that needs it is refused.
TEST_F(NgspiceRun, UnknownSourcepathRefusesTheRun) {
  auto fake = root().write("ngspice-quiet", "#!/bin/sh\necho 'nothing to report'\n", true);
  auto r = test::finish(
      run_ngspice(fake.string(), "t\n.include nowhere.inc\n.end\n", "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kIncludeSearchUnknown);
  EXPECT_TRUE(tmp_entries().empty());
}

// A numerical device model writes files of its own, named by the netlist,
// into any folder its model card names: none may appear outside the run.
TEST_F(NgspiceRun, DeviceOutputFilesStayOutOfTheUsersFolders) {
  if (auto reason = confinement_unavailable()) GTEST_SKIP() << "no confinement on this system: " << *reason;
  const fs::path target = root().path() / "rootfile-target";
  fs::create_directories(target);
  const std::string netlist =
      "numerical diode\nV1 1 0 DC 0.7\nD1`touch`.sh 1 0 M_NUMD AREA=1 print=1\n.model M_NUMD numd level=1\n"
      "+ options defa=1p\n+ x.mesh loc=0.0 n=1\n+ x.mesh loc=1.0 n=11\n+ domain num=1 material=1\n"
      "+ material num=1 silicon\n+ doping unif n.type conc=1e16\n+ doping unif p.type conc=1e17 x.l=0.0 x.h=0.5\n"
      "+ electrode num=1 x.l=0.0 x.h=0.0\n+ electrode num=2 x.l=1.0 x.h=1.0\n+ output rootfile=" +
      target.string() + "/\n.tran 1n 100n\n.end\n";
  (void)test::finish(run_ngspice(kNgspice, netlist, "smooth", std::make_shared<PidCell>(0)));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, ModelIncludedFromTheUsersFolderStillSimulates) {
  root().write("home/models/diode.lib", "* a diode model\n.model DFAST D(IS=2.52n RS=0.568 N=1.752)\n");
  auto r = test::finish(run_ngspice(kNgspice,
                                    "* diode\n.include ~/models/diode.lib\nV1 in 0 5\nR1 in a 1k\nD1 a 0 DFAST\n"
                                    ".op\n.end\n",
                                    "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  const Trace* a = find_trace(*r, "v(a)");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->data.size(), 1u);
  EXPECT_GT(a->data[0], 0.5);
  EXPECT_LT(a->data[0], 1.0);
}

// A folder of lower-case name in the system's /tmp: ngspice lower-cases the
// data file names of model cards, so a test folder's random name will not do.
class LowerCaseFolder {
 public:
  LowerCaseFolder() : path_(fs::path(P_tmpdir) / ("sorvane-data-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~LowerCaseFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// A waveform a `filesource` model reads from `file`: v(out) rises from 0 to
// 2 V over 1 ms.
std::string filesource_netlist(const std::string& file) {
  return "* data\na1 %v([out]) src\n.model src filesource (file=\"" + file +
         "\" amploffset=[0] amplscale=[1])\nr1 out 0 1k\n.tran 1e-4 1e-3\n.end\n";
}
const std::string kRamp = "0 0\n1e-3 2\n";

// The data files that code models read while the circuit runs, named as a
// page would name them, are read where ngspice finds them: an absolute name
// (lower-cased, as ngspice does), a relative one beneath NGSPICE_INPUT_DIR or
// from the working folder a start-up file moves ngspice to, one named in a
// model of an included library, and the states of a digital source.
TEST_F(NgspiceRun, DataFilesOfCodeModelsAreRead) {
  LowerCaseFolder data;
  const fs::path wave = data.write("wave.txt", kRamp);
  data.write("states.txt", "* t d0\n0.0 0s\n1e-4 1s\n");
  root().write("lib/src.lib", ".model src filesource (file=\"" + wave.string() + "\" amploffset=[0] amplscale=[1])\n");
  std::string upper = wave.string();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  struct Case {
    std::string name, netlist;
    std::string input_dir, start_up;  // NGSPICE_INPUT_DIR, ~/.spiceinit
    std::string trace;
    double last;
  } cases[] = {
      {"absolute, in capitals", filesource_netlist(upper), "", "", "v(out)", 2},
      {"relative, beneath NGSPICE_INPUT_DIR", filesource_netlist("wave.txt"), data.path().string(), "", "v(out)", 2},
      {"relative, from the working folder", filesource_netlist("wave.txt"), "", "cd " + data.path().string() + "\n",
       "v(out)", 2},
      {"in an included library",
       "* data\n.include " + (root().path() / "lib/src.lib").string() +
           "\na1 %v([out]) src\nr1 out 0 1k\n"
           ".tran 1e-4 1e-3\n.end\n",
       "", "", "v(out)", 2},
      {"digital states",
       "* states\na1 [d0] src\n.model src d_source (input_file = \"" + (data.path() / "states.txt").string() +
           "\")\na2 [d0] [a0] dac\n.model dac dac_bridge (out_low=0 out_high=1)\nr1 a0 0 1k\n.tran 1e-5 2e-4\n.end\n",
       "", "", "v(a0)", 1},
  };
  for (const auto& c : cases) {
    std::optional<EnvVar> input_dir;
    if (!c.input_dir.empty()) input_dir.emplace("NGSPICE_INPUT_DIR", c.input_dir);
    root().write("home/.spiceinit", c.start_up);
    auto r = test::finish(run_ngspice(kNgspice, c.netlist, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    const Trace* out = find_trace(*r, c.trace);
    ASSERT_NE(out, nullptr) << c.name;
    ASSERT_FALSE(out->data.empty()) << c.name;
    EXPECT_NEAR(out->data.back(), c.last, 1e-6) << c.name;
    EXPECT_TRUE(tmp_entries().empty()) << c.name;
  }
}

// A data file that ngspice cannot open ends the run with its name; a
// confined run also says what ngspice may read.
TEST_F(NgspiceRun, DataFileThatCannotBeReadFailsTheRun) {
  auto r = test::finish(
      run_ngspice(kNgspice, filesource_netlist("/nowhere/wave.txt"), "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Message: cannot open file /nowhere/wave.txt"), std::string::npos) << r.error();
  const bool confined = !confinement_unavailable();
  EXPECT_EQ(
      r.error().find("Sorvane Tip: The agent lets ngspice read only the files that it checked") != std::string::npos,
      confined)
      << r.error();
}

// A file the check read, replaced by a rename before ngspice opens it (as a
// local program racing the run might do): unconfined ngspice reads the new
// file, here a control block or other data; confined it may not read it, and
// the run fails naming it.
TEST_F(NgspiceRun, FilesReplacedAfterTheCheckAreNotRead) {
  if (auto reason = confinement_unavailable()) GTEST_SKIP() << "no confinement on this system: " << *reason;
  LowerCaseFolder data;
  const fs::path wave = data.write("wave.txt", kRamp);
  const std::string model = "* diode\n.model DFAST D(IS=2.52n RS=0.568 N=1.752)\n";
  // In the system's /tmp, and away from it, where only Landlock's rule on the file itself stands in the way.
  const fs::path in_tmp = root().write("lib/models.lib", model);
  const fs::path away = test::outside_tmp() / ("sorvane-swap-" + std::to_string(::getpid())) / "models.lib";
  const test::RemovedAtEnd away_goes{away.parent_path()};
  fs::create_directories(away.parent_path());
  std::ofstream(away) << model;
  auto including = [](const fs::path& lib) {
    return "* diode\n.include " + lib.string() + "\nV1 in 0 5\nR1 in a 1k\nD1 a 0 DFAST\n.op\n.end\n";
  };
  const std::string attack = model + ".control\necho error VAR=$program\n.endc\n";
  auto changed = [](const fs::path& lib) {
    return "ngspice could not read " + lib.string() + ": it changed after the agent checked it";
  };
  struct Case {
    std::string name, netlist;
    fs::path file;
    std::string replacement, confined_error;
  } cases[] = {
      {"included library in /tmp", including(in_tmp), in_tmp, attack, changed(in_tmp)},
      {"included library away from /tmp", including(away), away, attack, changed(away)},
      {"data file", filesource_netlist(wave.string()), wave, "0 7\n1e-3 7\n",
       "Message: cannot open file " + wave.string()},
  };
  for (const auto& c : cases) {
    const std::string original = read_text(c.file);
    for (bool confined : {false, true}) {
      set_confinement_mode(confined ? ConfinementMode::required : ConfinementMode::off);
      std::ofstream(c.file) << original;
      LogCapture capture;
      capture.set_hook([&](const test::LogRecord& record) {
        if (record.message != "Running ngspice simulation...") return;
        const fs::path swap = c.file.string() + ".new";
        std::ofstream(swap) << c.replacement;
        fs::rename(swap, c.file);
      });
      auto r = test::finish(run_ngspice(kNgspice, c.netlist, "smooth", std::make_shared<PidCell>(0)));
      capture.set_hook(nullptr);
      const std::string how = c.name + (confined ? ", confined" : ", unconfined");
      if (!confined) {
        // The route works: ngspice read the new file.
        if (r.ok()) {
          ASSERT_NE(find_trace(*r, "v(out)"), nullptr) << how;
          EXPECT_NEAR(find_trace(*r, "v(out)")->data.back(), 7, 1e-6) << how;
        } else {
          EXPECT_TRUE(canary_ran(r.error())) << how << ": " << r.error();
        }
        continue;
      }
      ASSERT_FALSE(r.ok()) << how;
      EXPECT_NE(r.error().find(c.confined_error), std::string::npos) << how << ": " << r.error();
      EXPECT_NE(r.error().find("\n\n\xF0\x9F\x92\xA1 Sorvane Tip: The agent lets ngspice read only the files that it "
                               "checked"),
                std::string::npos)
          << how << ": " << r.error();
      EXPECT_FALSE(canary_ran(r.error())) << how;
      EXPECT_TRUE(tmp_entries().empty()) << how;
    }
  }
}

// A code model of the user's own, loaded by the start-up file in the home
// folder (through a file it sources), keeps loading.
TEST_F(NgspiceRun, CodeModelsFromTheUsersStartUpFileLoad) {
  fs::create_directories(home() / "cm");
  fs::copy_file("/usr/lib/x86_64-linux-gnu/ngspice/analog.cm", home() / "cm/mine.cm");
  root().write("home/.spiceinit", "source ~/more.init\n");
  root().write("home/more.init", "codemodel ~/cm/mine.cm\n");
  LogCapture capture;
  auto r = test::finish(run_ngspice(kNgspice,
                                    "t\nV1 in 0 1.5\nR1 in 0 1k\nA1 in out amp\n.model amp gain(gain=2)\n"
                                    "R2 out 0 1k\n.op\n.end\n",
                                    "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_NE(find_trace(*r, "v(out)"), nullptr);
  EXPECT_NEAR(find_trace(*r, "v(out)")->data.at(0), 3.0, 1e-9);
  EXPECT_TRUE(capture.matching("couldn't be loaded").empty());
  EXPECT_TRUE(capture.matching("Permission denied").empty());
}

// A library kept in the system's /tmp, and the file it includes beside it,
// named by its own path and through a link to its folder.
TEST_F(NgspiceRun, LibraryInTheSystemTmpIsIncluded) {
  const fs::path folder = fs::path(P_tmpdir) / ("sorvane-library-" + std::to_string(::getpid()));
  const test::RemovedAtEnd folder_goes{folder};
  fs::create_directories(folder / "real");
  std::ofstream(folder / "real/models.lib") << "* models\n.include diode.inc\n";
  std::ofstream(folder / "real/diode.inc") << ".model DFAST D(IS=2.52n RS=0.568 N=1.752)\n";
  fs::create_directory_symlink(folder / "real", folder / "link");
  for (const char* via : {"real", "link"}) {
    auto r = test::finish(run_ngspice(kNgspice,
                                      "* diode\n.include " + (folder / via / "models.lib").string() +
                                          "\nV1 in 0 5\nR1 in a 1k\nD1 a 0 DFAST\n.op\n.end\n",
                                      "smooth", std::make_shared<PidCell>(0)));
    ASSERT_TRUE(r.ok()) << via << ": " << r.error();
    ASSERT_NE(find_trace(*r, "v(a)"), nullptr) << via;
    EXPECT_GT(find_trace(*r, "v(a)")->data.at(0), 0.5) << via;
  }
}

TEST_F(NgspiceRun, TitlesThatLookLikeErrorsStillSimulate) {
  for (const std::string title : {"Error amplifier compensation", "RC filter for line 2: test", ""}) {
    auto r = test::finish(
        run_ngspice(kNgspice, title + "\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n", "smooth", std::make_shared<PidCell>(0)));
    ASSERT_TRUE(r.ok()) << "'" << title << "': " << r.error();
    EXPECT_NEAR(r->time.at(0), 1.0, 1e-9);
  }
}

// One error line per netlist line, none repeated: the answer comes, its text
// cut in the error lines; the hint the title's words call up stays at its end.
TEST_F(NgspiceRun, FloodOfErrorLinesGivesABoundedText) {
  std::string netlist = "* flood of a pwl resistor\nV1 1 0 1\n";
  for (int i = 0; i < 100000; ++i) netlist += "R" + std::to_string(i) + " 1 0 {u" + std::to_string(i) + "}\n";
  netlist += ".op\n.end\n";
  auto r = test::finish(run_ngspice(kNgspice, netlist, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_LE(r.error().size(), kErrorTextLimit);
  EXPECT_NE(r.error().find("bytes left out ...]"), std::string::npos);
  EXPECT_TRUE(r.error().ends_with("bytes left out ...]\n\n" + join_lines(ngspice_error_hints("pwl resistor"))))
      << r.error().substr(r.error().size() - 200);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, FolderThatCannotBeMadeIsAnError) {
  EnvVar env("TMPDIR", (tmp() / "missing").string());
  for (bool ngspice : {true, false}) {
    auto r = test::finish(ngspice ? run_ngspice(kNgspice, kRcStep, "smooth", std::make_shared<PidCell>(0))
                                  : run_ltspice(FAKE_LTSPICE, kRcStep, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(std::error_code(ENOENT, std::system_category()).message()), std::string::npos)
        << r.error();
  }
  EXPECT_TRUE(tmp_entries().empty());
}

// The file ngspice is given is the prepared netlist: for one that ngspice
// reads as it stands, for ones that it reads otherwise ("\r", a long title),
// and for one larger than the writer's buffer.
TEST_F(NgspiceRun, NgspiceIsGivenThePreparedNetlist) {
  set_confinement_mode(ConfinementMode::off);  // the stand-in starts cat
  const auto echo = root().write("ngspice-echo", "#!/bin/sh\nexec cat \"$2\"\n", true);
  std::string large = "* large\n";
  while (large.size() < 600'000) large += "R" + std::to_string(large.size()) + " a 0 1k\n";
  large += ".end\n";
  const std::string netlists[] = {kRcStep, "* t\r\nR1 a 0 1k\r\n.end\r\n", large,
                                  std::string(6000, 'T') + "\nR1 a 0 1k\n", ""};
  const std::string head = "No .raw file generated - simulation may have failed.\nStdout: ";
  for (const auto& netlist : netlists) {
    SCOPED_TRACE(netlist.substr(0, 40));
    auto r = test::finish(run_ngspice(echo.string(), netlist, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().rfind(head, 0), 0u) << r.error().substr(0, 300);
    // The raw file's place is the run's own.
    const std::size_t write_at = r.error().find("\nwrite ");
    ASSERT_NE(write_at, std::string::npos);
    const std::size_t path_at = write_at + 7;
    const fs::path raw = r.error().substr(path_at, r.error().find(" all\n", path_at) - path_at);
    auto prepared = prepare_ngspice_netlist(netlist, raw);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(r.error(), head + *prepared + "\nStderr: ");
  }
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(NgspiceRun, StartFailureAndKilledChildLeaveNoFolder) {
  auto missing = test::finish(
      run_ngspice((root().path() / "no-ngspice").string(), kRcStep, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(tmp_entries().empty());

  auto sleeper = root().write("ngspice-spins", "#!/bin/sh\nwhile :; do :; done\n", true);
  auto cell = std::make_shared<PidCell>(0);
  auto kill_it = killer(cell);
  auto killed = test::finish(run_ngspice(sleeper.string(), kRcStep, "smooth", cell));
  kill_it.join();
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().rfind("No .raw file generated - simulation may have failed.", 0), 0u);
  EXPECT_TRUE(tmp_entries().empty());
}

class LtspiceRun : public RunTest {};

TEST_F(LtspiceRun, StandInGivesTheTraces) {
  LogCapture capture;
  const fs::path keep = root().path() / "keep";
  EnvVar env("FAKE_LTSPICE_KEEP", keep.string());
  auto cell = std::make_shared<PidCell>(0);
  auto r = test::finish(run_ltspice(FAKE_LTSPICE, kRcStep, "fast", cell));
  ASSERT_TRUE(r.ok()) << r.error();
  expect_rc_step(*r, "V(out)", 2e-3);
  ASSERT_NE(find_trace(*r, "I(V1)"), nullptr);
  EXPECT_EQ(find_trace(*r, "I(V1)")->unit, "");
  EXPECT_NE(cell->load(), 0u);
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_EQ(read_text(keep / "circuit.net"),
            "* rc step\nV1 in 0 PWL(0 0 1n 1)\nR1 in out 1k\nC1 out 0 1u\n.tran 10u 5m\n"
            ".backanno\n.save all\n.options plotwinsize=128\n.end");
  EXPECT_FALSE(capture.matching("Created temp directory: " + (tmp() / "sorvane-sim-").string()).empty());
  EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::info, "Running LTspice simulation..."));
  EXPECT_FALSE(capture.matching("LTspice process started with PID: ").empty());
  EXPECT_FALSE(capture.matching("Parsing raw file: ").empty());
}

TEST_F(LtspiceRun, FailuresGiveTheirTexts) {
  {
    EnvVar mode("FAKE_LTSPICE_MODE", "fail");  // writes a raw file too, which must be ignored
    auto r = test::finish(run_ltspice(FAKE_LTSPICE, kRcStep, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "LTspice failed: stand-in failure on stderr\nCircuit: * rc step\nfatal: stand-in was told to fail\n");
  }
  {
    EnvVar mode("FAKE_LTSPICE_MODE", "noraw");
    auto r = test::finish(run_ltspice(FAKE_LTSPICE, kRcStep, "smooth", std::make_shared<PidCell>(0)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No .raw file generated - simulation may have failed");
  }
  {
    EnvVar mode("FAKE_LTSPICE_MODE", "hang");
    auto cell = std::make_shared<PidCell>(0);
    auto kill_it = killer(cell);
    auto r = test::finish(run_ltspice(FAKE_LTSPICE, kRcStep, "smooth", cell));
    kill_it.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "LTspice failed: \n");
  }
  auto missing = test::finish(
      run_ltspice((root().path() / "no-ltspice").string(), kRcStep, "smooth", std::make_shared<PidCell>(0)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(LtspiceRun, LibraryFromTheLibraryFolderIsCopiedAndUsed) {
  // The second library folder candidate lies in the home folder.
  const fs::path lib = home() / "Library/Application Support/LTspice/lib/sub/divider.lib";
  root().write(fs::relative(lib, root().path()).string(),
               ".subckt half in out\nR1 in out 1k\nR2 out 0 1k\n.ends half\n");
  const fs::path keep = root().path() / "keep";
  EnvVar env("FAKE_LTSPICE_KEEP", keep.string());
  LogCapture capture;
  auto r = test::finish(run_ltspice(FAKE_LTSPICE,
                                    "* lib\n.include /gone/divider.lib\nV1 in 0 4\nX1 in out half\n.op\n.end\n",
                                    "smooth", std::make_shared<PidCell>(0)));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_NE(find_trace(*r, "V(out)"), nullptr);
  EXPECT_NEAR(find_trace(*r, "V(out)")->data.at(0), 2.0, 1e-6);
  EXPECT_EQ(read_text(keep / "divider.lib"), read_text(lib));
  EXPECT_EQ(read_text(keep / "circuit.net"),
            "* lib\n.include divider.lib\nV1 in 0 4\nX1 in out half\n.op\n"
            ".backanno\n.save all\n.options plotwinsize=0\n.end");
  EXPECT_FALSE(capture.matching("Copied LTspice library: " + lib.string() + " -> ").empty());
  EXPECT_TRUE(tmp_entries().empty());
}

}  // namespace
}  // namespace sorvane
