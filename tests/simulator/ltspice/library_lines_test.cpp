// Library lines of the LTspice run, against a fake library folder and a fake
// resource folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/logging.hpp"
#include "simulator/ltspice/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// Returns the file's bytes unchanged; a missing file reads as "".
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The library folder holds x.lib two levels deep plus its own LTC3.lib, and the resource folder
// holds a different LTC3.lib and y.lib. The distinct contents let the tests tell which source a
// copy came from.
class LibraryLinesTest : public testing::Test {
 protected:
  LibraryLinesTest() {
    dir.write("lib/deep/er/x.lib", "* x from the library\n");
    dir.write("lib/LTC3.lib", "* LTC3 from the library\n");
    dir.write("res/LTC3.lib", "* bundled LTC3\n");
    dir.write("res/y.lib", "* bundled y\n");
    dir.write("abs/exists.lib", "* absolute\n");
    fs::create_directories(work());
    sources.library_dir = dir.path() / "lib";
    sources.resource_dir = dir.path() / "res";
  }
  fs::path work() const { return dir.path() / "work"; }
  TempDir dir;
  LibrarySources sources;
};

// Each case gives the netlist, the expected text and the files expected in the working folder. It
// also gives the prefix that at least one simulator-target record at the given level must start
// with.
TEST_F(LibraryLinesTest, FourCases) {
  const std::string abs = (dir.path() / "abs/exists.lib").string();
  struct Case {
    std::string name, netlist, expected;
    std::vector<std::string> copied;  // files in the working folder afterwards
    std::string log;                  // one expected record (prefix)
    spdlog::level::level_enum level;
  } cases[] = {
      {"existing absolute path kept with its quotes",
       ".include \"" + abs + "\"\nR1 a 0 1\n",
       ".include \"" + abs + "\"\nR1 a 0 1\n",
       {},
       "Using absolute library path: " + abs,
       spdlog::level::info},
      {"missing absolute path found by file name",
       "* t\n.lib /nowhere/x.lib\nR1 a 0 1\n",
       "* t\n.include x.lib\nR1 a 0 1\n",
       {"x.lib"},
       "Copied LTspice library: " + (dir.path() / "lib/deep/er/x.lib").string(),
       spdlog::level::info},
      {"relative path found by file name",
       "* t\n.INCLUDE sub/x.lib\n",
       "* t\n.include x.lib",
       {"x.lib"},
       "Copied LTspice library: ",
       spdlog::level::info},
      {"LTC3.lib from the library folder comes first",
       ".lib LTC3.lib\n",
       ".include LTC3.lib",
       {"LTC3.lib"},
       "Copied LTspice library: ",
       spdlog::level::info},
      {"not found: warning, line kept",
       "* t\n.include nothere.lib\n",
       "* t\n.include nothere.lib\n",
       {},
       "Library not found: nothere.lib - simulation may fail",
       spdlog::level::warn},
      {"bundled files other than LTC3.lib are not used",
       ".include y.lib\n",
       ".include y.lib\n",
       {},
       "Library not found: y.lib - simulation may fail",
       spdlog::level::warn},
      {"section names make the file unfindable",
       ".lib x.lib TT\n",
       ".lib x.lib TT\n",
       {},
       "Library not found: x.lib TT - simulation may fail",
       spdlog::level::warn},
      {"the same line twice",
       ".include x.lib\nR1 a 0 1\n.include x.lib\nR2 a 0 1\n",
       ".include x.lib\nR1 a 0 1\n.include x.lib\nR2 a 0 1\n",
       {"x.lib"},
       "Copied LTspice library: ",
       spdlog::level::info},
      {"the same missing line twice, both replaced",
       ".lib /a/x.lib\nR1 a 0 1\n.lib /a/x.lib\nR2 a 0 1\n",
       ".include x.lib\nR1 a 0 1\n.include x.lib\nR2 a 0 1\n",
       {"x.lib"},
       "Copied LTspice library: ",
       spdlog::level::info},
      {"different lines for one file, each replaced in place",
       ".lib /a/x.lib\n.include 'b/x.lib'\nR1 a 0 1\n.INCLUDE   x.lib\n.lib nothere.lib\n",
       ".include x.lib\n.include x.lib\nR1 a 0 1\n.include x.lib\n.lib nothere.lib\n",
       {"x.lib"},
       "Copied LTspice library: ",
       spdlog::level::info},
  };
  // The working folder is recreated for each case so that the copied list shows only that case's
  // files, and each case gets a fresh log capture.
  for (const auto& c : cases) {
    fs::remove_all(work());
    fs::create_directories(work());
    LogCapture capture;
    auto r = rewritten_library_lines(c.netlist, sources, work());
    // The result is an optional inside a result; comparing value_or(c.netlist) with the expected
    // text covers both a rewritten netlist and an untouched one.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // Nothing comes back only when nothing was replaced.
    EXPECT_EQ(r->value_or(c.netlist), c.expected) << c.name;
    // directory_iterator order is unspecified, but no case expects more than one file, so the
    // comparison does not depend on it.
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(work())) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, c.copied) << c.name;
    bool logged = false;
    for (const auto& rec : capture.records()) {
      // rfind(c.log, 0) == 0 is a prefix test, so a record may carry more text after the expected
      // start.
      logged |= rec.target == log::kSimulatorTarget && rec.level == c.level && rec.message.rfind(c.log, 0) == 0;
    }
    EXPECT_TRUE(logged) << c.name;
  }
  // After the last case, the copied x.lib holds the nested library file's contents.
  EXPECT_EQ(read_text(work() / "x.lib"), "* x from the library\n");
}

// A netlist in which no line is replaced is not copied.
TEST_F(LibraryLinesTest, NothingReplacedNothingCopied) {
  // In the third netlist, nothere.lib exists nowhere and ".inc" is not recognised as a library
  // line, so nothing is replaced. rewritten_library_lines then gives no value, while
  // rewrite_library_lines returns the input unchanged.
  for (const std::string netlist : {"", "* t\nR1 a 0 1\n.end\n", ".lib nothere.lib\n.inc x.lib\n"}) {
    auto r = rewritten_library_lines(netlist, sources, work());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value()) << netlist;
    auto whole = rewrite_library_lines(netlist, sources, work());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, netlist);
  }
}

TEST_F(LibraryLinesTest, BundledLtc3) {
  // With no library folder, only the resource folder can supply LTC3.lib.
  sources.library_dir.reset();
  LogCapture capture;
  auto r = rewrite_library_lines("* t\n.lib 'LTC3.lib'\n.end", sources, work());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "* t\n.include LTC3.lib\n.end");
  EXPECT_EQ(read_text(work() / "LTC3.lib"), "* bundled LTC3\n");
  EXPECT_TRUE(capture.contains(log::kSimulatorTarget, spdlog::level::info,
                               "Copied bundled library: LTC3.lib -> " + (work() / "LTC3.lib").string()));

  // The name is compared exactly.
  auto lower = rewrite_library_lines(".lib ltc3.lib\n", sources, work());
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(*lower, ".lib ltc3.lib\n");

  // A bundled copy that cannot be made fails the run.
  auto failed = rewrite_library_lines(".lib LTC3.lib\n", sources, dir.path() / "no-such-folder");
  ASSERT_FALSE(failed.ok());
  // The copy target's folder does not exist, so the error text is the system message for ENOENT.
  EXPECT_EQ(failed.error(), std::error_code(ENOENT, std::system_category()).message());

  // Without a resource folder it is only warned about.
  sources.resource_dir.reset();
  auto none = rewrite_library_lines(".lib LTC3.lib\n", sources, work());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, ".lib LTC3.lib\n");
}

// The lookup is relative to the working directory, so the test switches into an empty temporary
// folder and back; the expected result is the relative path "resources", not an absolute one.
TEST(AgentResourceDir, FoundInTheCurrentFolder) {
  TempDir dir;
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(find_agent_resource_dir(), std::nullopt);
  fs::create_directories(dir.path() / "resources");
  EXPECT_EQ(find_agent_resource_dir(), fs::path("resources"));
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace sorvane
