// What a confined simulator child can and cannot do: a probe that tries each
// thing, once unconfined (everything works, so the probe can tell) and once
// confined; then real ngspice driven by control commands that reached it.
#include "simulator/confinement.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "simulator/process.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. For example, "{run}/a {run}/b" with "/t" becomes "/t/a /t/b".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives the probe's connect command a live loopback target. Binding to port 0 lets the kernel
// choose the port, and getsockname reads that port back.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port arrives in network byte order and is converted to host order here.
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The confined child may write into files that already exist beneath the
// system's temporary folder (its own temporary files need that), so the
// folder that stands for the user's files must lie elsewhere, also when the
// tree was checked out beneath it.
fs::path outside_base() {
  const fs::path build = fs::weakly_canonical(SORVANE_BINARY_DIR);
  const fs::path tmp = fs::weakly_canonical(P_tmpdir);
  // Compares path components. If every component of the temporary folder is a prefix of the build
  // folder, for example /tmp against /tmp/x/build, the build folder lies beneath it and /var/tmp
  // is used instead.
  const auto [t, b] = std::mismatch(tmp.begin(), tmp.end(), build.begin(), build.end());
  return t == tmp.end() ? fs::path("/var/tmp") : build;
}

class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    // When a kernel cannot confine at all, the tests are skipped rather than failed. Each test
    // then runs in required mode, and TearDown puts the mode back to automatic.
    if (auto reason = confinement_unavailable()) GTEST_SKIP() << "no confinement on this system: " << *reason;
    set_confinement_mode(ConfinementMode::required);
    // Lower case only: ngspice lower-cases the paths inside a netlist.
    outside_ = outside_base() / ("confinement-outside-" + std::to_string(::getpid()));
    fs::create_directories(outside_);
  }
  void TearDown() override {
    set_confinement_mode(ConfinementMode::automatic);
    // outside_ is still empty when SetUp skipped before setting it, so there is nothing to remove.
    if (!outside_.empty()) fs::remove_all(outside_);
  }

  // The user's own folder, away from the system's temporary folder.
  const fs::path& outside() const { return outside_; }

  // A run folder in `dir`, with the outside folder empty again.
  fs::path fresh_run(const TempDir& dir) const {
    // Emptying the outside folder on every call lets the unconfined and confined passes start from
    // identical state.
    const fs::path run = dir.path() / "run";
    fs::create_directories(run);
    fs::remove_all(outside());
    fs::create_directories(outside());
    return run;
  }

 private:
  fs::path outside_;
};

TEST_F(Confinement, ProbeTable) {
  // Only the probe itself is expected to be startable while confined; /bin/true and /bin/sh are
  // not. Reading stays allowed everywhere, and writing is allowed inside the run folder and to
  // /dev/null.
  struct Case {
    std::string command;
    bool allowed_confined;
    int version = 1;  // the Landlock version that confines it
  } cases[] = {
      {"create {run}/new", true},
      {"mkdir {run}/sub", true},
      {"rename {run}/new {run}/renamed", true},
      {"remove {run}/renamed", true},
      {"write /dev/null", true},
      {"read {out}/existing", true},
      {"read /etc/hostname", true},
      {"exec {probe}", true},
      {"create {out}/canary", false},
      {"create {tmp}/canary", false},
      {"mkdir {out}/folder", false},
      {"write {out}/existing", false},
      {"truncate {out}/existing", false, 3},
      {"remove {out}/victim", false},
      {"rename {out}/existing {out}/moved", false},
      {"exec /bin/true", false},
      {"exec /bin/sh", false},
      {"connect {port}", false, 4},
      {"bind", false, 4},
      {"signal {pid}", false, 6},
  };
  // A single listener serves both passes, so {port} expands to the same number each time.
  Listener listener;
  // This canary sits directly in the system's temporary folder. Files that already exist there are
  // writable by the child, but creating a new one must still be refused.
  const std::string tmp_canary =
      (fs::path(P_tmpdir) / ("sorvane-confinement-canary-" + std::to_string(::getpid()))).string();
  // The unconfined pass runs first and expects every command to succeed. That proves each command
  // really works, so a confined failure can be put down to confinement.
  for (bool confined : {false, true}) {
    TempDir dir;
    const fs::path run = fresh_run(dir);
    std::ofstream(outside() / "existing") << "original";
    std::ofstream(outside() / "victim") << "original";
    fs::remove(tmp_canary);

    std::string commands;
    std::vector<std::string> expanded;
    for (const auto& c : cases) {
      std::string line = c.command;
      line = replace_all(line, "{run}", run.string());
      line = replace_all(line, "{out}", outside().string());
      // The whole "{tmp}/canary" token is replaced, because the canary's file name carries the
      // process id.
      line = replace_all(line, "{tmp}/canary", tmp_canary);
      line = replace_all(line, "{probe}", CHILD_PROBE);
      line = replace_all(line, "{port}", std::to_string(listener.port));
      line = replace_all(line, "{pid}", std::to_string(::getpid()));
      expanded.push_back(line);
      commands += line + "\n";
    }
    const fs::path netlist = run / "circuit.cir";
    std::ofstream(netlist) << commands;
    // The netlist path reaches the probe as its command file. Passing the run folder asks for
    // confinement to that folder, and nullopt runs the probe unconfined.
    auto r = run_simulator_process(CHILD_PROBE, netlist.string(), nullptr, "ngspice",
                                   confined ? std::optional<fs::path>(run) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::map<std::string, std::string> outcome;
    std::istringstream lines(r->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
      // The line is split at the last ": ". A command that itself contains ": " still maps whole,
      // as long as the error text holds no such separator.
      const std::size_t colon = line.rfind(": ");
      outcome[line.substr(0, colon)] = line.substr(colon + 2);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // A case is expected to succeed when the child is unconfined, when it is allowed, or when
      // the kernel's confinement version is older than the one needed to block it. For example, on
      // version 3 truncate is refused but connect, bind and signal still succeed.
      const bool expect_ok = !confined || cases[i].allowed_confined || confinement_version() < cases[i].version;
      // A command with no output line maps to "", not "ok", so it counts as having failed.
      EXPECT_EQ(outcome[expanded[i]] == "ok", expect_ok)
          << (confined ? "confined: " : "unconfined: ") << expanded[i] << " -> " << outcome[expanded[i]];
    }
    if (confined) {
      // Nothing outside the run folder changed.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(outside())) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      // Only the two files seeded before the run may remain; any canary, folder or renamed file
      // fails this check.
      EXPECT_EQ(names, (std::vector<std::string>{"existing", "victim"}));
      EXPECT_EQ(read_text(outside() / "existing"), "original");
      EXPECT_FALSE(fs::exists(tmp_canary));
    }
    // The temporary-folder canary is removed after each pass, so an unconfined success does not
    // leak into the confined pass or into later runs.
    fs::remove(tmp_canary);
  }
}

// Real ngspice given control commands by every route it knows, as if they
// had slipped past the netlist checks: unconfined each one starts a program
// or writes a file outside the run folder; confined none does.
TEST_F(Confinement, NgspiceControlCommandsCannotStartProgramsOrWriteOutside) {
  struct Case {
    // `included` is the text of a library file kept outside the run folder. The netlist pulls it
    // in through {lib}, and an empty value means no file is written.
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
  // Each route is tried unconfined first, then confined, each time in a fresh run folder with an
  // empty outside folder.
  for (const auto& c : cases) {
    for (bool confined : {false, true}) {
      TempDir dir;
      const fs::path run = fresh_run(dir);
      const fs::path canary = outside() / "canary";
      const fs::path lib = outside() / "lib" / "x.lib";
      auto fill = [&](std::string text) {
        // Fills the three placeholders with real paths; texts that hold none of them come back
        // unchanged.
        return replace_all(replace_all(replace_all(text, "{canary}", canary.string()), "{lib}", lib.string()), "{out}",
                           outside().string());
      };
      if (!c.included.empty()) {
        fs::create_directories(lib.parent_path());
        std::ofstream(lib) << fill(c.included);
      }
      const fs::path netlist = run / "circuit.cir";
      std::ofstream(netlist) << fill(c.netlist);
      auto r = run_simulator_process("/usr/bin/ngspice", netlist.string(), nullptr, "ngspice",
                                     confined ? std::optional<fs::path>(run) : std::nullopt);
      ASSERT_TRUE(r.ok()) << r.error().message();
      std::vector<std::string> made;
      for (const auto& e : fs::directory_iterator(outside())) {
        // The "lib" folder was made by the test itself, so it is left out of what ngspice made.
        if (e.path().filename() != "lib") made.push_back(e.path().filename().string());
      }
      if (confined) {
        EXPECT_EQ(made, std::vector<std::string>{}) << c.name << "\n" << r->stdout_bytes << r->stderr_bytes;
      } else {
        // Unconfined, the route must leave something behind; otherwise the confined check would
        // prove nothing.
        EXPECT_FALSE(made.empty()) << c.name << ": the route does not work unconfined\n" << r->stderr_bytes;
      }
    }
  }
}

TEST_F(Confinement, ChildThatCannotBeConfinedIsNotStarted) {
  TempDir dir;
  // The run folder does not exist, so confinement cannot be set up. The call must then fail with
  // that error instead of starting the probe.
  auto r = run_simulator_process(CHILD_PROBE, "x", nullptr, "ngspice", dir.path() / "no-such-run-folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace sorvane
