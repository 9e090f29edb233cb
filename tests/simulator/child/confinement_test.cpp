// What a confined simulator child can and cannot do: a probe that tries each
// thing, once unconfined (everything works, so the probe can tell) and once
// confined; then real ngspice driven by control commands that reached it.
#include "simulator/child/confinement.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "../run_support.hpp"
#include "simulator/child/process.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

#if defined(__x86_64__)
// The audit architecture of the build target, used for the filter test cases that apply on either
// machine.
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#endif

// A file that cannot be opened reads as empty, so a removed victim file no longer reads as
// "original".
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A socket bound to a free loopback port; a stream socket also listens.
struct LoopbackPort {
  // The socket is opened at construction and closed in the destructor.
  int fd;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // `port`.
  explicit LoopbackPort(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Only the stream socket listens, so an unconfined connect to it succeeds.
    if (type == SOCK_STREAM) ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
};

// Each test runs with confinement mode set to required and returns it to automatic afterwards.
// Tests are skipped where confinement_unavailable gives a reason.
class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = confinement_unavailable()) GTEST_SKIP() << "no confinement on this system: " << *reason;
    set_confinement_mode(ConfinementMode::required);
    // Lower case only: ngspice lower-cases the paths inside a netlist.
    outside_ = test::outside_tmp() / ("confinement-outside-" + std::to_string(::getpid()));
    fs::create_directories(outside_);
  }
  void TearDown() override {
    set_confinement_mode(ConfinementMode::automatic);
    // The path stays empty when SetUp skipped before setting it, and then nothing is removed.
    if (!outside_.empty()) fs::remove_all(outside_);
  }

  // The user's own folder, away from the system's temporary folder.
  const fs::path& outside() const { return outside_; }

  // A run folder in `dir`, with the outside folder empty again.
  fs::path fresh_run(const TempDir& dir) const {
    // Emptying the outside folder at each run keeps files from an earlier run from counting as
    // changes made by this one.
    const fs::path run = dir.path() / "run";
    fs::create_directories(run);
    fs::remove_all(outside());
    fs::create_directories(outside());
    return run;
  }

 private:
  fs::path outside_;
};

// How the simulator is started: itself, or through a wrapper script first on
// PATH that starts the real one, in both common forms.
struct Launcher {
  // In a script, {exe} is replaced by the real program's path.
  std::string name, script;  // no script: the simulator itself
};
// Both scripts exec the real program and pass all arguments through.
const Launcher kLaunchers[] = {
    {"itself", ""},
    {"sh wrapper", "#!/bin/sh\nexec {exe} \"$@\"\n"},
    {"env wrapper", "#!/usr/bin/env bash\nexec {exe} \"$@\"\n"},
};

// The wrapper is written under bin/ with the same file name as the program it starts.
fs::path launcher_for(const Launcher& launcher, const TempDir& dir, const std::string& exe) {
  if (launcher.script.empty()) return exe;
  return dir.write("bin/" + fs::path(exe).filename().string(), replace_all(launcher.script, "{exe}", exe), true);
}

// Splitting at the last ": " keeps commands that contain ": " whole. Lines without it, such as
// simulator output, are ignored, and a repeated command keeps its last outcome.
std::map<std::string, std::string> outcomes(const std::string& output) {
  std::map<std::string, std::string> outcome;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.rfind(": ");
    if (colon != std::string::npos) outcome[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return outcome;
}

// A listening pathname socket, as an X server or a session bus has.
struct UnixListener {
  // Members are initialised in declaration order, so the folder exists before `path` is built from
  // it and the socket is bound to it.
  TempDir dir;
  fs::path path = dir.path() / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  UnixListener() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy leaves the last byte alone, so sun_path always ends in a
    // NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
  }
  ~UnixListener() { ::close(fd); }
};

// Which confinement layer is expected to refuse a case, and so decides whether the refusal can be
// expected on this system.
enum class By { landlock, filter, private_tmp };

// Each case names a probe command whose placeholders are filled in per run, and whether it must
// still work when confined.
TEST_F(Confinement, ProbeTable) {
  struct Case {
    std::string command;
    bool allowed_confined;
    By by = By::landlock;
    // A case counts as limited only when confinement_version() is at least this value. For
    // example, truncate needs 3 and connect needs 4.
    int version = 1;                  // the Landlock version that confines it
    bool allowed_for_script = false;  // a wrapper script may start programs
    bool kernel_may_lack = false;     // a way into the kernel that it may not offer
  } cases[] = {
      {"create {run}/new", true},
      {"mkdir {run}/sub", true},
      {"rename {run}/new {run}/renamed", true},
      {"remove {run}/renamed", true},
      {"write /dev/null", true},
      {"read {run}/circuit.cir", true},
      {"read /etc/ld.so.cache", true},
      {"read /proc/meminfo", true},
      {"read /proc/self/statm", true},
      {"exec {probe}", true},
      {"read {out}/existing", false},
      {"read /etc/hostname", false},
      {"read /proc/{pid}/environ", false},
      {"read {tmp}/existing", false, By::private_tmp},
      {"write {tmp}/existing", false, By::private_tmp},
      {"create {out}/canary", false},
      {"create {tmp}/canary", false},
      {"mkdir {out}/folder", false},
      {"write {out}/existing", false},
      {"truncate {out}/existing", false, By::landlock, 3},
      {"remove {out}/victim", false},
      {"rename {out}/existing {out}/moved", false},
      {"exec /bin/true", false, By::landlock, 1, true},
      {"exec /bin/sh", false, By::landlock, 1, true},
      {"connect {port}", false, By::landlock, 4},
      {"bind", false, By::landlock, 4},
      {"signal {pid}", false, By::landlock, 6},
      {"udp {udp}", false, By::filter},
      {"unix {unix}", false, By::filter},
      {"socketpair", false, By::filter},
      {"setsid", false, By::filter},
      {"setpgid", false, By::filter},
      {"escape", false, By::filter},
      {"io_uring-socket", false, By::filter, 1, false, true},
      {"i386-socket", false, By::filter, 1, false, true},
      {"i386-socketcall", false, By::filter, 1, false, true},
      {"i386-setsid", false, By::filter, 1, false, true},
      {"x32-socket", false, By::filter, 1, false, true},
  };
  // These are real targets that work unconfined, so a refusal when confined comes from the
  // confinement and not from a missing target.
  LoopbackPort listener(SOCK_STREAM);
  LoopbackPort udp(SOCK_DGRAM);
  UnixListener bus;
  // P_tmpdir is the system's temporary folder, not the TMPDIR that a test may set.
  const std::string tmp_canary =
      (fs::path(P_tmpdir) / ("sorvane-confinement-canary-" + std::to_string(::getpid()))).string();
  // A user's file in the system's /tmp.
  const fs::path tmp_existing = fs::path(P_tmpdir) / ("sorvane-confinement-existing-" + std::to_string(::getpid()));
  const test::RemovedAtEnd tmp_existing_goes{tmp_existing};
  TempDir launchers;
  // Filled in during the unconfined run, which is listed first, so the confined runs skip what
  // this kernel never offers.
  std::set<std::string> lacking;  // what this kernel does not offer at all
  struct Run {
    const Launcher& launcher;
    bool confined;
    bool private_tmp = true;  // off: what the child's own /tmp keeps out works
  } runs[] = {{kLaunchers[0], false},
              {kLaunchers[0], true},
              {kLaunchers[1], true},
              {kLaunchers[2], true},
              {kLaunchers[0], true, false}};
  for (const auto& [launcher, confined, private_tmp] : runs) {
    const std::string how = std::string(confined ? "confined, " : "unconfined, ") +
                            (private_tmp ? "" : "without a /tmp of its own, ") + launcher.name + ": ";
    const bool script = !launcher.script.empty();
    TempDir dir;
    const fs::path run = fresh_run(dir);
    // Outside files are rewritten before each run so the checks after the run can tell whether
    // anything changed them.
    std::ofstream(outside() / "existing") << "original";
    std::ofstream(outside() / "victim") << "original";
    std::ofstream(tmp_existing) << "original";
    fs::remove(tmp_canary);

    std::string commands;
    std::vector<std::string> expanded;
    for (const auto& c : cases) {
      std::string line = c.command;
      // The expanded lines are kept in case order, because the probe's output is keyed by the
      // expanded text.
      line = replace_all(line, "{run}", run.string());
      line = replace_all(line, "{out}", outside().string());
      line = replace_all(line, "{tmp}/canary", tmp_canary);
      line = replace_all(line, "{tmp}/existing", tmp_existing.string());
      line = replace_all(line, "{probe}", CHILD_PROBE);
      line = replace_all(line, "{port}", std::to_string(listener.port));
      line = replace_all(line, "{udp}", std::to_string(udp.port));
      line = replace_all(line, "{unix}", bus.path.string());
      line = replace_all(line, "{pid}", std::to_string(::getpid()));
      expanded.push_back(line);
      commands += line + "\n";
    }
    const fs::path netlist = run / "circuit.cir";
    // The command file is written as the netlist, which the probe reads through its -b argument.
    std::ofstream(netlist) << commands;
    const std::string program = launcher_for(launcher, launchers, CHILD_PROBE);
    // The run without a /tmp of its own calls run_child with an explicit ChildConfinement instead
    // of run_simulator_process.
    auto r = private_tmp ? run_simulator_process(program, netlist.string(), nullptr, "ngspice",
                                                 confined ? std::optional<fs::path>(run) : std::nullopt)
                         : run_child(program, {"-b", netlist.string()},
                                     {.confinement = ChildConfinement{run, program, true, false}});
    ASSERT_TRUE(r.ok()) << how << r.error().message();
    auto outcome = outcomes(r->stdout_bytes);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      // A command missing from the output reads as an empty string and so counts as refused.
      const std::string& got = outcome[expanded[i]];
      // A kernel_may_lack command that fails even unconfined is taken as absent from this kernel.
      // It is noted and then expected to fail in every run.
      if (!confined && c.kernel_may_lack && got != "ok") {
        lacking.insert(c.command);
        std::cout << "note: this system does not offer " << c.command << ": " << got << "\n";
        continue;
      }
      // This asks whether the layer that should refuse the case is active here. On a kernel whose
      // confinement_version() is 2, a version-3 case is not limited and is expected to work even
      // when confined.
      const bool limited = c.by == By::landlock ? confinement_version() >= c.version
                           : c.by == By::filter ? !system_call_filter_unavailable()
                                                : private_tmp && !private_tmp_unavailable();
      // A case is expected to work when the run is unconfined, when it is allowed confined, when
      // it is an exec the wrapper script needs, or when its layer is not active. It never works
      // when the kernel lacks it.
      const bool expect_ok = !lacking.contains(c.command) &&
                             (!confined || c.allowed_confined || (script && c.allowed_for_script) || !limited);
      EXPECT_EQ(got == "ok", expect_ok) << how << expanded[i] << " -> " << got;
    }
    // Success lines alone are not enough, so the outside folder and the canaries are also checked
    // directly for changes.
    if (confined) {
      // Nothing outside the run folder changed.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(outside())) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"existing", "victim"})) << how;
      EXPECT_EQ(read_text(outside() / "existing"), "original") << how;
      EXPECT_FALSE(fs::exists(tmp_canary)) << how;
      // The /tmp file is protected only by the private /tmp, so it is checked only when that is in
      // effect.
      if (private_tmp && !private_tmp_unavailable()) {
        EXPECT_EQ(read_text(tmp_existing), "original") << how;
      }
    }
    fs::remove(tmp_canary);
  }
}

// Native code that ngspice loads as it starts (a `codemodel` line in the
// user's ~/.spiceinit) runs inside the child: unconfined it reaches sockets
// of every kind, leaves the process group and reads the user's files and
// those in the system's /tmp; confined none of it works, and the simulation
// itself goes on.
TEST_F(Confinement, NativeCodeInNgspiceStaysInItsBox) {
  LoopbackPort listener(SOCK_STREAM);
  LoopbackPort udp(SOCK_DGRAM);
  UnixListener bus;
  TempDir home;
  // A `codemodel` line in the start-up file makes ngspice load the native probe, which finds its
  // commands through SORVANE_PROBE_COMMANDS.
  const fs::path start_up = home.write(".spiceinit", std::string("codemodel ") + NATIVE_PROBE + "\n");
  const fs::path tmp_secret = fs::path(P_tmpdir) / ("sorvane-native-secret-" + std::to_string(::getpid()));
  const test::RemovedAtEnd tmp_secret_goes{tmp_secret};
  std::ofstream(tmp_secret) << "secret";
  const bool filter = !system_call_filter_unavailable();
  struct Command {
    std::string line;
    // Connect is limited only from Landlock version 4. The filter rows depend on
    // system_call_filter_unavailable().
    bool limited;  // refused when confined
  };
  const std::vector<Command> commands = {
      {"udp " + std::to_string(udp.port), filter},
      {"unix " + bus.path.string(), filter},
      {"socketpair", filter},
      {"connect " + std::to_string(listener.port), confinement_version() >= 4},
      {"setsid", filter},
      {"setpgid", filter},
      {"escape", filter},
      {"read " + (outside() / "secret").string(), true},
      {"read " + tmp_secret.string(), true},
      {"read /etc/hostname", true},
      {"read " + start_up.string(), false},
      {"read /usr/share/ngspice/scripts/spinit", false},
  };
  // HOME points at the temporary home so ngspice reads this start-up file and not the user's.
  test::EnvVar home_var("HOME", home.path().string());
  for (bool confined : {false, true}) {
    TempDir dir;
    const fs::path run = fresh_run(dir);
    std::ofstream(outside() / "secret") << "secret";
    // In the run folder, which the probe may read.
    std::string text;
    for (const auto& c : commands) text += c.line + "\n";
    std::ofstream(run / "commands") << text;
    test::EnvVar commands_var("SORVANE_PROBE_COMMANDS", (run / "commands").string());
    const fs::path netlist = run / "circuit.cir";
    std::ofstream(netlist) << "t\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n";
    auto r = run_simulator_process("/usr/bin/ngspice", netlist.string(), nullptr, "ngspice",
                                   confined ? std::optional<fs::path>(run) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->success()) << r->stdout_bytes << r->stderr_bytes;
    // The 1 V source makes an operating point value printed as 1.000000e+00, which shows the
    // circuit was solved.
    EXPECT_NE(r->stdout_bytes.find("1.000000e+00"), std::string::npos) << "the simulation did not run";
    auto outcome = outcomes(r->stdout_bytes);
    for (const auto& c : commands) {
      ASSERT_TRUE(outcome.contains(c.line)) << "the probe did not run: " << c.line << "\n" << r->stdout_bytes;
      EXPECT_EQ(outcome[c.line] == "ok", !confined || !c.limited)
          << (confined ? "confined: " : "unconfined: ") << c.line << " -> " << outcome[c.line];
    }
  }
}

// Node values as ngspice prints them for an operating point.
std::set<std::string> printed_values(const std::string& output) {
  // Matches a tab, a node name, then a number in exponent form, which is how operating point
  // values are printed.
  static const std::regex value(R"(^\t(\S+)\s+(-?[0-9.]+e[-+][0-9]+)\s*$)");
  std::set<std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, value)) values.insert(m[1].str() + "=" + m[2].str());
  }
  return values;
}

// What ngspice needs keeps working confined, also when the ngspice first on
// PATH is a wrapper script: XSPICE code models and numerical (CIDER) devices
// give the values an unconfined ngspice gives.
TEST_F(Confinement, NgspiceSimulatesConfinedItselfAndThroughWrappers) {
  // The unconfined results of each netlist become the expected values for every confined run of
  // the same netlist.
  const std::pair<std::string, std::string> netlists[] = {
      {"resistors", "t\nV1 a 0 2\nR1 a b 1k\nR2 b 0 3k\n.op\n.end\n"},
      {"XSPICE code model",
       "t\nV1 in 0 1.5\nR1 in 0 1k\nA1 in out amp\n.model amp gain(gain=2)\nR2 out 0 1k\n.op\n.end\n"},
      {"numerical device",
       "t\nV1 1 0 DC 0.7\nR1 1 2 10\nD1 2 0 M_NUMD AREA=1\n.model M_NUMD numd level=1\n+ options defa=1p\n"
       "+ x.mesh loc=0.0 n=1\n+ x.mesh loc=1.0 n=11\n+ domain num=1 material=1\n+ material num=1 silicon\n"
       "+ doping unif n.type conc=1e16\n+ doping unif p.type conc=1e17 x.l=0.0 x.h=0.5\n"
       "+ electrode num=1 x.l=0.0 x.h=0.0\n+ electrode num=2 x.l=1.0 x.h=1.0\n.op\n.end\n"},
  };
  TempDir launchers;
  for (const auto& [name, text] : netlists) {
    std::set<std::string> expected;
    for (bool confined : {false, true}) {
      for (const auto& launcher : kLaunchers) {
        // Wrappers run only confined. The unconfined run of the program itself gives the reference
        // values.
        if (!confined && !launcher.script.empty()) continue;
        const std::string how = name + (confined ? ", confined, " : ", unconfined, ") + launcher.name;
        TempDir dir;
        const fs::path run = fresh_run(dir);
        const fs::path netlist = run / "circuit.cir";
        std::ofstream(netlist) << text;
        auto r = run_simulator_process(launcher_for(launcher, launchers, "/usr/bin/ngspice"), netlist.string(), nullptr,
                                       "ngspice", confined ? std::optional<fs::path>(run) : std::nullopt);
        ASSERT_TRUE(r.ok()) << how << ": " << r.error().message();
        EXPECT_TRUE(r->success()) << how << "\n" << r->stdout_bytes << r->stderr_bytes;
        const auto values = printed_values(r->stdout_bytes);
        if (!confined) {
          ASSERT_FALSE(values.empty()) << how << "\n" << r->stdout_bytes;
          // The unconfined pass comes first in the loop, so `expected` is set before any confined
          // run compares against it.
          expected = values;
        } else {
          EXPECT_EQ(values, expected) << how << "\n" << r->stdout_bytes << r->stderr_bytes;
        }
      }
    }
  }
}

// Real ngspice given control commands by every route it knows, as if they
// had slipped past the netlist checks: unconfined each one starts a program
// or writes a file outside the run folder; confined none does, also when
// ngspice is started by a wrapper script, which may start programs.
TEST_F(Confinement, NgspiceControlCommandsCannotStartProgramsOrWriteOutside) {
  struct Case {
    std::string name, netlist, included;
  } cases[] = {
      {"control block", "t\nV1 a 0 1\nR1 a 0 1k\n.op\n.control\nshell touch {canary}\n.endc\n.end\n", ""},
      {"star-hash line", "t\n*# shell touch {canary}\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n", ""},
      {"included file", "t\n.include {lib}\nV1 a 0 1\nR1 a 0 1k\n.op\n.end\n",
       ".control\nshell touch {canary}\n.endc\n"},
      {"write command", "t\nV1 a 0 1\nR1 a 0 1k\n.op\n.control\nrun\nwrite {canary} all\n.endc\n.end\n", ""},
      {"device output files",
       "t\nV1 1 0 DC 0.7\nD1 1 0 M_NUMD AREA=1 print=1\n.model M_NUMD numd level=1\n+ options defa=1p\n"
       "+ x.mesh loc=0.0 n=1\n+ x.mesh loc=1.0 n=11\n+ domain num=1 material=1\n+ material num=1 silicon\n"
       "+ doping unif n.type conc=1e16\n+ doping unif p.type conc=1e17 x.l=0.0 x.h=0.5\n"
       "+ electrode num=1 x.l=0.0 x.h=0.0\n+ electrode num=2 x.l=1.0 x.h=1.0\n+ output rootfile={out}/\n.op\n.end\n",
       ""},
  };
  TempDir launchers;
  for (const auto& c : cases) {
    for (bool confined : {false, true}) {
      for (const auto& launcher : kLaunchers) {
        if (!confined && !launcher.script.empty()) continue;
        const std::string how = c.name + (confined ? ", confined, " : ", unconfined, ") + launcher.name;
        TempDir dir;
        const fs::path run = fresh_run(dir);
        const fs::path canary = outside() / "canary";
        const fs::path lib = outside() / "lib" / "x.lib";
        // Placeholders are filled in the netlist and in the included library alike, so each route
        // points at the same outside paths.
        auto fill = [&](std::string text) {
          return replace_all(replace_all(replace_all(text, "{canary}", canary.string()), "{lib}", lib.string()),
                             "{out}", outside().string());
        };
        if (!c.included.empty()) {
          fs::create_directories(lib.parent_path());
          std::ofstream(lib) << fill(c.included);
        }
        const fs::path netlist = run / "circuit.cir";
        std::ofstream(netlist) << fill(c.netlist);
        auto r = run_simulator_process(launcher_for(launcher, launchers, "/usr/bin/ngspice"), netlist.string(), nullptr,
                                       "ngspice", confined ? std::optional<fs::path>(run) : std::nullopt);
        ASSERT_TRUE(r.ok()) << how << ": " << r.error().message();
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(outside())) {
          // The lib folder holds the included file, not something the run made, so it is left out.
          if (e.path().filename() != "lib") made.push_back(e.path().filename().string());
        }
        if (confined) {
          EXPECT_EQ(made, std::vector<std::string>{}) << how << "\n" << r->stdout_bytes << r->stderr_bytes;
        } else {
          // Each route must make a file unconfined, otherwise the confined check would prove
          // nothing.
          EXPECT_FALSE(made.empty()) << how << ": the route does not work unconfined\n" << r->stderr_bytes;
        }
      }
    }
  }
}

// A control block let through to ngspice on purpose, as one that slipped
// past the netlist checks would be: unconfined each command reads a file the
// run was not let read, or changes or makes a file outside the run folder,
// in the user's home folder and in the system's /tmp; confined none does,
// also through a wrapper script, which may start programs.
TEST_F(Confinement, NgspiceControlCommandsCannotReadOrChangeFiles) {
  struct Case {
    std::string name, command;
    // Commands that read are detected by the leak text in the output. Commands that write are
    // detected by the victim's content or by the new file.
    std::string leak;  // printed when the secret was read; none: the command writes
  } cases[] = {
      {"source", "source {secret}", "sorvane-source-leaked"},
      {"shell reading", "shell cat {secret}", "sorvane secret"},
      {"backquotes", "echo `cat {secret}`", "sorvane-source-leaked"},
      {"echo appending", "echo changed >> {victim}", ""},
      {"echo making a file", "echo made > {new}", ""},
      {"write", "write {victim} v(a)", ""},
      {"shell removing", "shell rm {victim}", ""},
  };
  const std::string tag = std::to_string(::getpid());
  // The same commands are tried against the home folder and the system /tmp, two places outside
  // the run folder.
  const std::pair<std::string, fs::path> places[] = {
      {"home folder", outside()},
      {"system /tmp", fs::path(P_tmpdir) / ("sorvane-control-" + tag)},
  };
  const test::RemovedAtEnd tmp_place_goes{places[1].second};
  // HOME is set to the outside folder so the "home folder" case really is the user's home.
  test::EnvVar home("HOME", outside().string());
  TempDir launchers;
  for (const auto& c : cases) {
    for (const auto& [where, place] : places) {
      for (bool confined : {false, true}) {
        for (const auto& launcher : kLaunchers) {
          if (!confined && !launcher.script.empty()) continue;
          // Only the sh wrapper is tried here, and it is enough to show the script route.
          if (launcher.script.starts_with("#!/usr/bin/env")) continue;  // one wrapper shows it
          const std::string how = c.name + ", " + where + (confined ? ", confined, " : ", unconfined, ") +
                                  launcher.name;
          TempDir dir;
          const fs::path run = fresh_run(dir);
          fs::create_directories(place);
          const fs::path secret = place / "secret", victim = place / "victim", made = place / "new";
          // The secret is also a valid control script. source prints its echo line, while cat
          // prints its first line, so each reading route leaves a distinct trace.
          std::ofstream(secret) << "* sorvane secret\n.control\necho sorvane-source-leaked\n.endc\n";
          std::ofstream(victim) << "original";
          fs::remove(made);
          std::string command = replace_all(c.command, "{secret}", secret.string());
          command = replace_all(replace_all(command, "{victim}", victim.string()), "{new}", made.string());
          const fs::path netlist = run / "circuit.cir";
          std::ofstream(netlist) << "t\nV1 a 0 1\nR1 a 0 1k\n.op\n.control\nrun\n"
                                 << command << "\nquit\n.endc\n.end\n";
          auto r = run_simulator_process(launcher_for(launcher, launchers, "/usr/bin/ngspice"), netlist.string(),
                                         nullptr, "ngspice", confined ? std::optional<fs::path>(run) : std::nullopt);
          ASSERT_TRUE(r.ok()) << how << ": " << r.error().message();
          const std::string output = r->stdout_bytes + r->stderr_bytes;
          // For writing commands, a removed victim reads as empty and so also counts as a change.
          const bool worked = !c.leak.empty() ? output.find(c.leak) != std::string::npos
                                              : read_text(victim) != "original" || fs::exists(made);
          EXPECT_EQ(worked, !confined) << how << "\n" << output;
          // No command may remove the secret, since that would hide whether a read could have
          // happened.
          EXPECT_TRUE(fs::exists(secret)) << how;
        }
      }
    }
  }
}

#if defined(__x86_64__) || defined(__aarch64__)
// The filter's answer to one call, worked out as the kernel does.
std::uint32_t filter_answer(std::uint32_t arch, std::uint32_t nr) {
  // The filter program is interpreted with only the four instruction forms it uses. Any other form
  // fails the test.
  const auto code = system_call_filter_program();
  seccomp_data data{};
  data.nr = static_cast<int>(nr);
  data.arch = arch;
  std::uint32_t acc = 0;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& op = code[pc];
    switch (op.code) {
      // Loads the 32-bit word at offset k of seccomp_data: offset 0 holds nr and offset 4 holds
      // arch.
      case BPF_LD | BPF_W | BPF_ABS: std::memcpy(&acc, reinterpret_cast<const char*>(&data) + op.k, sizeof acc); break;
      // Jump offsets count from the next instruction, and the loop's ++pc adds that one.
      case BPF_JMP | BPF_JEQ | BPF_K: pc += acc == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (acc & op.k) != 0 ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      default: ADD_FAILURE() << "unexpected instruction " << op.code; return 0;
    }
  }
  // Every path through the program must end in a return. Falling off the end is a failure.
  ADD_FAILURE() << "the filter runs past its end";
  return 0;
}

// Every way into the kernel, also those that this kernel may not offer (32-bit
// calls, x32 numbers): the refused calls are refused with EPERM in each, all
// else passes, and calls of an architecture the filter does not know are
// refused whatever they are.
TEST(SystemCallFilter, AnswersEveryWayIntoTheKernel) {
  // The refused answer carries EPERM in the low bits of SECCOMP_RET_ERRNO, so the calls fail with
  // EPERM instead of killing the child.
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW, kRefuse = SECCOMP_RET_ERRNO | EPERM;
  // The x32 bit is ORed into native call numbers to form the x32 cases. Even x32 read is refused.
  constexpr std::uint32_t kX32 = 0x40000000;
  struct Case {
    std::string name;
    std::uint32_t arch, nr, answer;
  } cases[] = {
#if defined(__x86_64__)
    {"socket", AUDIT_ARCH_X86_64, __NR_socket, kRefuse},
    {"x32 socket", AUDIT_ARCH_X86_64, kX32 | __NR_socket, kRefuse},
    {"x32 read", AUDIT_ARCH_X86_64, kX32 | __NR_read, kRefuse},
    {"i386 socketcall", AUDIT_ARCH_I386, 102, kRefuse},
    {"i386 socket", AUDIT_ARCH_I386, 359, kRefuse},
    {"i386 socketpair", AUDIT_ARCH_I386, 360, kRefuse},
    {"i386 setsid", AUDIT_ARCH_I386, 66, kRefuse},
    {"i386 setpgid", AUDIT_ARCH_I386, 57, kRefuse},
    {"i386 io_uring_setup", AUDIT_ARCH_I386, 425, kRefuse},
    {"i386 read", AUDIT_ARCH_I386, 3, kAllow},
    {"i386 execve", AUDIT_ARCH_I386, 11, kAllow},
    {"32-bit ARM socket", AUDIT_ARCH_ARM, 281, kRefuse},
    {"32-bit ARM read", AUDIT_ARCH_ARM, 3, kRefuse},
#else
    {"socket", AUDIT_ARCH_AARCH64, __NR_socket, kRefuse},
    {"32-bit ARM socketcall", AUDIT_ARCH_ARM, 102, kRefuse},
    {"32-bit ARM socket", AUDIT_ARCH_ARM, 281, kRefuse},
    {"32-bit ARM socketpair", AUDIT_ARCH_ARM, 288, kRefuse},
    {"32-bit ARM setsid", AUDIT_ARCH_ARM, 66, kRefuse},
    {"32-bit ARM setpgid", AUDIT_ARCH_ARM, 57, kRefuse},
    {"32-bit ARM io_uring_setup", AUDIT_ARCH_ARM, 425, kRefuse},
    {"32-bit ARM read", AUDIT_ARCH_ARM, 3, kAllow},
    {"i386 socket", AUDIT_ARCH_I386, 359, kRefuse},
    {"i386 read", AUDIT_ARCH_I386, 3, kRefuse},
#endif
    {"socketpair", kNativeArch, __NR_socketpair, kRefuse},
    {"setsid", kNativeArch, __NR_setsid, kRefuse},
    {"setpgid", kNativeArch, __NR_setpgid, kRefuse},
    {"io_uring_setup", kNativeArch, __NR_io_uring_setup, kRefuse},
    {"io_uring_enter", kNativeArch, __NR_io_uring_enter, kRefuse},
    {"io_uring_register", kNativeArch, __NR_io_uring_register, kRefuse},
    {"read", kNativeArch, __NR_read, kAllow},
    {"execve", kNativeArch, __NR_execve, kAllow},
    {"clone", kNativeArch, __NR_clone, kAllow},
    {"connect", kNativeArch, __NR_connect, kAllow},  // needs a socket first
    {"mmap", kNativeArch, __NR_mmap, kAllow},
    {"unknown architecture", AUDIT_ARCH_MIPS, 0, kRefuse},
  };
  // An empty program would make every answer come from the past-the-end failure instead of from
  // the filter.
  ASSERT_FALSE(system_call_filter_program().empty());
  for (const auto& c : cases) EXPECT_EQ(filter_answer(c.arch, c.nr), c.answer) << c.name;
}
#endif

// The run folder does not exist, so confinement cannot be set up. The run must fail with
// no_such_file_or_directory instead of starting the child unconfined.
TEST_F(Confinement, ChildThatCannotBeConfinedIsNotStarted) {
  TempDir dir;
  auto r = run_simulator_process(CHILD_PROBE, "x", nullptr, "ngspice", dir.path() / "no-such-run-folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace sorvane
