// Control lines in the files a netlist includes, found the way ngspice
// resolves include lines.
#include "simulator/ngspice_includes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "run_support.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;

TEST(IncludeArgument, Forms) {
  struct Case {
    std::string line;
    std::optional<std::string> argument;
  } cases[] = {
      {".include a.lib", "a.lib"},          {"  .INCLUDE   'dir with space/a.lib'  ", "dir with space/a.lib"},
      {".inc \"q.lib\" trailing", "q.lib"}, {".includex b.lib", "b.lib"},
      {".lib models.lib TT", "models.lib"}, {".LIB section", "section"},
      {"\t.include\t~/x.lib", "~/x.lib"},   {".include", std::nullopt},
      {".include ''", std::nullopt},        {"* .include a.lib", std::nullopt},
      {"R1 a b .include", std::nullopt},    {".endl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(include_argument(c.line), c.argument) << c.line;
}

TEST(IsControlLine, Forms) {
  struct Case {
    std::string line;
    bool first, control;
  } cases[] = {
      {".control", false, true},    {"  .CONTROL", false, true}, {".endc", false, true},
      {"*# shell x", false, true},  {"*ng_script", true, true},  {"*ng_script", false, false},
      {"* .control", false, false}, {".controls", false, true},  {"R1 a b 1", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_control_line(c.line, c.first), c.control) << c.line;
}

class IncludedFiles : public testing::Test {
 protected:
  IncludedFiles() { fs::create_directories(run()); }
  fs::path run() const { return dir.path() / "run"; }
  std::string at(std::string_view relative) const { return (dir.path() / relative).string(); }
  TempDir dir;
  TempDir home;
  EnvVar home_env{"HOME", home.path().string()};
};

TEST_F(IncludedFiles, ControlLinesAreFoundWhereverNgspiceWouldRead) {
  dir.write("lib/control.lib", "* models\n.control\nshell touch x\n.endc\n");
  dir.write("lib/clean.lib", "* models\n.model d1 d\n");
  dir.write("lib/star.lib", "*# shell touch x\n");
  dir.write("lib/script.lib", "*ng_script\necho\n");
  dir.write("lib/outer.lib", "* outer\n.include deep/inner.lib\n");
  dir.write("lib/deep/inner.lib", "* inner\n.inc 'last.lib'\n");
  dir.write("lib/deep/last.lib", "\n.endc\n");
  dir.write("lib/sections.lib", ".lib TT\n.model d1 d\n.endl TT\n.lib FF\n.control\n.endc\n.endl FF\n");
  dir.write("lib/cycle-a.lib", ".include cycle-b.lib\n");
  dir.write("lib/cycle-b.lib", ".include cycle-a.lib\n.include cycle-a.lib\n");
  dir.write("lib/cr-only.lib", "* old line ends\r.control\r");
  dir.write("lib/far.lib", std::string(200000, '*') + "\n" + std::string(100000, ' ') + ".control\n");
  home.write("Downloads/x.lib", ".control\n");
  dir.write("run/beside.lib", ".control\n");
  fs::create_directories(dir.path() / "lib/folder.lib");

  struct Case {
    std::string name, netlist;
    std::optional<std::string> found;
  } cases[] = {
      {"absolute path", "t\n.include " + at("lib/control.lib") + "\n", at("lib/control.lib")},
      {"double quotes", "t\n.INC \"" + at("lib/control.lib") + "\"\n", at("lib/control.lib")},
      {"clean file", "t\n.include " + at("lib/clean.lib") + "\n", std::nullopt},
      {"star-hash line", "t\n.include " + at("lib/star.lib") + "\n", at("lib/star.lib")},
      {"script first line", "t\n.include " + at("lib/script.lib") + "\n", at("lib/script.lib")},
      {"two deep, each relative to its includer", "t\n.include " + at("lib/outer.lib") + "\n", at("lib/deep/last.lib")},
      {"library with a section", "t\n.lib " + at("lib/sections.lib") + " TT\n", at("lib/sections.lib")},
      {"home folder", "t\n.include ~/Downloads/x.lib\n", (home.path() / "Downloads/x.lib").string()},
      {"relative to the netlist's folder", "t\n.include beside.lib\n", (run() / "beside.lib").string()},
      {"cycles and repeats end", "t\n.include " + at("lib/cycle-a.lib") + "\n.include " + at("lib/cycle-b.lib") + "\n",
       std::nullopt},
      {"lines ended by carriage returns", "t\n.include " + at("lib/cr-only.lib") + "\n", at("lib/cr-only.lib")},
      {"far into the file", "t\n.include " + at("lib/far.lib") + "\n", at("lib/far.lib")},
      {"missing file left to ngspice", "t\n.include " + at("lib/none.lib") + "\n", std::nullopt},
      {"a folder is not read", "t\n.include " + at("lib/folder.lib") + "\n", std::nullopt},
      {"clean before dirty", "t\n.include " + at("lib/clean.lib") + "\n.lib " + at("lib/control.lib") + "\n",
       at("lib/control.lib")},
  };
  for (const auto& c : cases) {
    auto found = included_control_block(c.netlist, run());
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.found) << c.name;
  }
}

TEST_F(IncludedFiles, AsWrittenIsRelativeToTheCurrentFolder) {
  dir.write("cwd/here.lib", ".control\n");
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir((dir.path() / "cwd").c_str()), 0);
  auto found = included_control_block("t\n.include here.lib\n", run());
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(found, fs::path("here.lib"));
}

TEST_F(IncludedFiles, FifoIsNeverOpened) {
  const fs::path fifo = dir.path() / "pipe.lib";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that holds the FIFO open without writing: a reader would block.
  auto writer = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY); });
  auto found = std::async(std::launch::async,
                          [&] { return included_control_block(".include " + fifo.string(), run()); });
  const bool finished = found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the FIFO was opened and read";
  // Lets the writer's open return (and a blocked reader see the end).
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ::close(writer.get());
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(found.get(), std::nullopt);
}

}  // namespace
}  // namespace sorvane
