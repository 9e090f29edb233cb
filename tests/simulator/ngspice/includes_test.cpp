// Control lines in the files a netlist includes, found the way ngspice
// resolves include lines.
#include "simulator/ngspice/includes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "../run_support.hpp"
#include "support/temp_dir.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;
using Reason = IncludeRefusal::Reason;

TEST(IncludeArgument, Forms) {
  struct Case {
    std::string line;
    std::optional<std::string> argument;
  } cases[] = {
      {".include a.lib", "a.lib"},
      {"  .INCLUDE   'dir with space/a.lib'  ", "dir with space/a.lib"},
      {".inc \"q.lib\" trailing", "q.lib"},
      {".includex b.lib", "b.lib"},
      {".lib models.lib TT", "models.lib"},
      {".LIB section", std::nullopt},  // one word: a section starts
      {".lib /p/a.lib tt ", "/p/a.lib"},
      {".lib /p/a.lib  ", std::nullopt},
      {".lib /p/a.lib\"\"", std::nullopt},
      {"\t.include\t~/x.lib", "~/x.lib"},
      {".include", std::nullopt},
      {".include ''", std::nullopt},
      {"* .include a.lib", std::nullopt},
      {"R1 a b .include", std::nullopt},
      {".endl", std::nullopt},
      // Blanks are spaces, tabs, form feeds and vertical tabs.
      {".include\f/p/a.lib", "/p/a.lib"},
      {".include\v/p/a.lib\vx", "/p/a.lib"},
      {"\f.include /p/a.lib", std::nullopt},
      {".inc\x01lude /p/a.lib", "/p/a.lib"},
      // Inline comments: ";" and "//" anywhere, "$" after a space or tab.
      {".include /p/a.lib;x", "/p/a.lib"},
      {".include /p/a.lib//x", "/p/a.lib"},
      {".include /tmp//p/a.lib", "/tmp"},
      {".include //p/a.lib", std::nullopt},
      {".inc;lude /p/a.lib", std::nullopt},
      {".include /p/a$x.lib", "/p/a$x.lib"},
      {".include /p/a.lib,$x", "/p/a.lib,"},
      {".include /p/a.lib,,$x", "/p/a.lib,,"},
      {".include ,$x", ","},
      {".include /p/a.lib=$x", "/p/a.lib=$x"},
      {".include \"/p/a;b.lib\"", std::nullopt},
      {".include \"/p/a//b.lib\"", std::nullopt},
      {".include \"/p/a $b.lib\"", std::nullopt},
      {".include \"/p/a\f$b.lib\"", "/p/a\f$b.lib"},
      // Quotes: either kind, up to the same kind; unclosed names nothing.
      {".include \"/p/a.lib\"x", "/p/a.lib"},
      {".include x\"/p/a.lib\"", "x\"/p/a.lib\""},
      {".include '/p/a\".lib'", "/p/a\".lib"},
      {".include \"/p/a.lib", std::nullopt},
      {".include \"\" /p/a.lib", std::nullopt},
      {".include\"/p/a.lib\"", std::nullopt},
      {".include /p/a\\b.lib", "/p/a\\b.lib"},
      // A ".lib" line has no comment marks and counts quotes as blanks.
      {".lib /p/a.lib;x tt", "/p/a.lib;x"},
      {".lib /p/a.lib//x tt", "/p/a.lib//x"},
      {".lib \"/p/a.lib tt", "/p/a.lib"},
      {".lib x\"/p/a.lib\" tt", "x"},
      {".lib\f/p/a.lib\ftt", "/p/a.lib"},
      {".library /p/a.lib tt", "/p/a.lib"},
      // ngspice reads a line's text up to a NUL.
      {std::string(".include /p/a.lib\0x", 19), "/p/a.lib"},
  };
  for (const auto& c : cases) EXPECT_EQ(include_argument(c.line), c.argument) << c.line;

  // Any length of blanks or directive: a long line costs no more than its path.
  EXPECT_EQ(include_argument(".include" + std::string(1 << 20, '\f') + "/p/a.lib"), "/p/a.lib");
  EXPECT_EQ(include_argument(".inc" + std::string(1 << 20, 'l') + " /p/a.lib"), "/p/a.lib");
  EXPECT_EQ(include_argument(".include /" + std::string(100000, 'a')), std::nullopt);
}

TEST(IsControlLine, Forms) {
  struct Case {
    std::string line;
    bool control;
  } cases[] = {
      {".control", true},
      {"  .CONTROL", true},
      {".endc", true},
      {".controls", true},
      {"*# shell x", true},
      {"* .control", false},
      {"R1 a b 1", false},
      // Banners ngspice runs nothing for.
      {"*#", false},
      {"*#   \t ", false},
      {"*#####", false},
      {"*##echo x ; echo y", false},
      {"  *## note", false},
      // Everything else after "*#" is a command line.
      {"*#\techo x", true},
      {"*# # note", true},
      {"*#\t#x ; echo y", true},
      {"*#;echo x", true},
      {"*# \f", true},
      {"*#\f;echo x", true},
      {"*#\xC2\xA0", true},
      // Any line whose second character is "#": ngspice may write a "*" over
      // the first.
      {"=#echo x", true},
      {" \t r#echo x", true},
      {"b#echo x v=1", true},
      {"\f#echo x", true},            // a form feed is a character, not a blank
      {"\xC2\xB5#echo x", true},      // "µ", one character of two bytes
      {"\xE2\x82\xAC#echo x", true},  // "€", of three
      {"\xC2#echo x", true},          // a broken sequence counts as one
      {"\xC2\xB5 #echo x", false},    // "#" third
      {"\xC2\xA0=#echo x", true},     // after white space of any kind
      {"##", true},
      {"=##", true},  // "*##" only is a banner
      {"=#", true},   // "*#" only, with blanks, is one
      {"r1 a#b 1", false},
      {"#x", false},
      {"", false},
      {"#", false},
      // "ng_script" anywhere, in any letter case.
      {"*ng_script", true},
      {"=ng_script", true},
      {".title *NG_Script", true},
      {"r1 a b 1 ; ng_scripted", true},
      {"ng_scrip", false},
      {"nng_script", true},
      {"ng__script", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_control_line(c.line), c.control) << c.line;
}

// The first line is read only up to 4,999 bytes, "\r" and NUL counted; then
// every "\r" goes and a NUL ends its line's text.
TEST(NgspiceNetlistText, ReadsAsNgspiceDoes) {
  const std::string t4998(4998, 'T'), t4999(4999, 'T');
  struct Case {
    std::string name, netlist, text;
  } cases[] = {
      {"plain", "t\nR1 a 0 1\n.end\n", "t\nR1 a 0 1\n.end\n"},
      {"carriage returns go", "t\r\n.con\rtrol\r\n", "t\n.control\n"},
      {"a NUL ends the line's text", std::string("t\nR1 a\0.control\nR2\n", 19), "t\nR1 a\nR2\n"},
      {"title of 4,999 bytes", t4999 + "\nx", t4999 + "\nx"},
      {"title of 5,000 bytes", t4999 + "U\nx", t4999 + "\nU\nx"},
      {"title cut once", t4999 + std::string(10000, 'U') + "*#x\n", t4999 + "\n" + std::string(10000, 'U') + "*#x\n"},
      {"carriage return counted in the title", t4998 + "\r*#x\n", t4998 + "\n*#x\n"},
      {"carriage return after the cut", t4999 + "\r*#x\n", t4999 + "\n*#x\n"},
      {"NUL counted in the title", "T" + std::string(1, '\0') + std::string(4997, 'x') + "*#x\n", "T\n*#x\n"},
      {"NUL at the cut", t4999 + std::string(1, '\0') + "*#x\n", t4999 + "\n\n"},
      {"no line break", t4999 + "U", t4999 + "\nU"},
  };
  for (const auto& c : cases) EXPECT_EQ(ngspice_netlist_text(c.netlist), c.text) << c.name;
}

// Only a sourcepath that is a plain list is searched; a report that cannot
// be read for certain names no search at all.
TEST(SearchReport, WorkingFolderAndSourcepath) {
  const std::string begin = "sorvane-search-begin\nCurrent directory: /\n", end = "sorvane-search-end\n";
  const std::string folder = "sorvane-search-folder:";
  using Folders = std::vector<std::string>;
  struct Case {
    std::string name, output;
    std::optional<Folders> folders;
  } cases[] = {
      {"default",
       "Current directory: /tmp\nCircuit: x\n" + begin +
           "  history\t100\n  sourcepath\t( . /usr/share/ngspice/scripts )\n" + folder + ".\n" + folder +
           "/usr/share/ngspice/scripts\n" + end,
       Folders{".", "/usr/share/ngspice/scripts"}},
      {"folders with spaces", begin + "  sourcepath\t( /a b /c )\n" + folder + "/a b\n" + folder + "/c\n" + end,
       Folders{"/a b", "/c"}},
      {"empty list", begin + "  sourcepath\t(  )\n" + end, Folders{}},
      {"unset", begin + "  noglob\n" + end, Folders{}},
      {"a string is not searched", begin + "  sourcepath\t/a\n" + folder + "/a\n" + end, Folders{}},
      {"nor a flag", begin + "  sourcepath\n" + folder + "TRUE\n" + end, Folders{}},
      {"a string that looks like a list", begin + "  sourcepath\t( /x   ) \n" + folder + "( /x   ) \n" + end,
       std::nullopt},
      {"parentheses inside are folders too",
       begin + "  sourcepath\t( /a ( /b ) )\n" + folder + "/a\n" + folder + "(\n" + folder + "/b\n" + folder + ")\n" +
           end,
       Folders{"/a", "(", "/b", ")"}},
      {"no end", begin + "  sourcepath\t( /a )\n" + folder + "/a\n", std::nullopt},
      {"no working folder", "sorvane-search-begin\n  sourcepath\t(  )\n" + end, std::nullopt},
      {"no report", "Circuit: x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto search = search_from_report(c.output);
    EXPECT_EQ(search ? std::optional(search->sourcepath) : std::nullopt, c.folders) << c.name;
    if (search) {
      EXPECT_EQ(search->working_folder, "/") << c.name;
    }
  }
}

class IncludedFiles : public testing::Test {
 protected:
  using Outcome = std::optional<std::pair<Reason, std::string>>;
  // A netlist, and the refusal its check gives.
  struct NetlistCase {
    std::string name, netlist;
    Outcome found;
  };
  static Outcome control(std::string file) { return std::pair(Reason::control_lines, std::move(file)); }

  IncludedFiles() { fs::create_directories(run()); }
  fs::path run() const { return dir.path() / "run"; }
  std::string at(std::string_view relative) const { return (dir.path() / relative).string(); }
  TempDir dir;
  TempDir home;
  EnvVar home_env{"HOME", home.path().string()};
};

std::optional<std::pair<Reason, std::string>> outcome(const std::optional<IncludeRefusal>& r) {
  if (!r) return std::nullopt;
  return std::pair(r->reason, r->file.string());
}

TEST_F(IncludedFiles, ControlLinesAreFoundWhereverNgspiceWouldRead) {
  dir.write("lib/control.lib", "* models\n.control\nshell touch x\n.endc\n");
  dir.write("lib/clean.lib", "* models\n.model d1 d\n*#\n*#####\n*## echo banner\n*#  \t\n");
  dir.write("lib/star.lib", "*# shell touch x\n");
  dir.write("lib/spaced-star.lib", "*#" + std::string(10000, ' ') + "shell touch x\n");
  dir.write("lib/script.lib", "*ng_script\necho\n");
  dir.write("lib/outer.lib", "* outer\n.include deep/inner.lib\n");
  dir.write("lib/deep/inner.lib", "* inner\n.inc 'last.lib'\n");
  dir.write("lib/deep/last.lib", "\n.endc\n");
  dir.write("lib/sections.lib", ".lib TT\n.model d1 d\n.endl TT\n.lib FF\n.control\n.endc\n.endl FF\n");
  dir.write("lib/cycle-a.lib", ".include cycle-b.lib\n");
  dir.write("lib/cycle-b.lib", ".include cycle-a.lib\n.include cycle-a.lib\n.include ../lib/./cycle-a.lib\n");
  dir.write("lib/cr-only.lib", "* old line ends\r.control\r");
  dir.write("lib/cr-inside.lib", "* x\n.con\rtrol\n");
  dir.write("lib/nul.lib", std::string("* x\n.control\0 after a NUL\n", 26));
  dir.write("lib/far.lib", std::string(200000, '*') + "\n" + std::string(100000, ' ') + ".control\n");
  dir.write("lib/far-path.lib", ".include" + std::string(100000, '\f') + at("lib/control.lib") + "\n");
  home.write("Downloads/x.lib", ".control\n");
  dir.write("run/beside.lib", ".control\n");
  fs::create_directories(dir.path() / "lib/folder.lib");

  const NetlistCase cases[] = {
      {"absolute path", "t\n.include " + at("lib/control.lib") + "\n", control(at("lib/control.lib"))},
      {"double quotes", "t\n.INC \"" + at("lib/control.lib") + "\"\n", control(at("lib/control.lib"))},
      {"on the title line", ".include " + at("lib/control.lib") + "\n", control(at("lib/control.lib"))},
      {"clean file with banners", "t\n.include " + at("lib/clean.lib") + "\n", std::nullopt},
      {"star-hash line", "t\n.include " + at("lib/star.lib") + "\n", control(at("lib/star.lib"))},
      {"star-hash line, long blanks", "t\n.include " + at("lib/spaced-star.lib") + "\n",
       control(at("lib/spaced-star.lib"))},
      {"script first line", "t\n.include " + at("lib/script.lib") + "\n", control(at("lib/script.lib"))},
      {"two deep, each relative to its includer", "t\n.include " + at("lib/outer.lib") + "\n",
       control(at("lib/deep/last.lib"))},
      {"library with a section", "t\n.lib " + at("lib/sections.lib") + " TT\n", control(at("lib/sections.lib"))},
      {"home folder", "t\n.include ~/Downloads/x.lib\n", control(home.path().string() + "/Downloads/x.lib")},
      {"relative to the netlist's folder", "t\n.include beside.lib\n", control((run() / "beside.lib").string())},
      {"cycles and repeats end", "t\n.include " + at("lib/cycle-a.lib") + "\n.include " + at("lib/cycle-b.lib") + "\n",
       std::nullopt},
      {"lines ended by carriage returns", "t\n.include " + at("lib/cr-only.lib") + "\n",
       control(at("lib/cr-only.lib"))},
      {"carriage return inside a word", "t\n.include " + at("lib/cr-inside.lib") + "\n",
       control(at("lib/cr-inside.lib"))},
      {"text after a NUL", "t\n.include " + at("lib/nul.lib") + "\n", control(at("lib/nul.lib"))},
      {"far into the file", "t\n.include " + at("lib/far.lib") + "\n", control(at("lib/far.lib"))},
      {"path far into its line", "t\n.include " + at("lib/far-path.lib") + "\n", control(at("lib/control.lib"))},
      {"comment after the path", "t\n.include " + at("lib/control.lib") + ";x\n", control(at("lib/control.lib"))},
      {"missing file left to ngspice", "t\n.include " + at("lib/none.lib") + "\n", std::nullopt},
      {"clean before dirty", "t\n.include " + at("lib/clean.lib") + "\n.lib " + at("lib/control.lib") + " tt\n",
       control(at("lib/control.lib"))},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(included_control_block(c.netlist, run())), c.found) << c.name;
}

// ngspice's own rules for what a library pulls in: a library's includes
// start beside its real file, ".lib" lines in the files it pulls in are looked
// for from its folder (from the netlist's folder outside any library), and a
// library's ".lib" lines are read joined with the lines that continue them.
TEST_F(IncludedFiles, LibrariesPullInWhatNgspiceWouldRead) {
  const std::string dirty = ".lib s\n.control\n.endc\n.endl s\n";
  const std::string evil = at("lib/evil.lib");
  dir.write("lib/evil.lib", dirty);
  dir.write("lib/evil.inc,", ".control\n");
  // A library through a link: its nested include is the one beside the real file.
  dir.write("real/lib.lib", ".lib s\n.include nested.inc\n.endl s\n");
  dir.write("real/nested.inc", ".control\n");
  dir.write("link/nested.inc", "* clean\n");
  fs::create_symlink("../real/lib.lib", dir.path() / "link/lib.lib");
  fs::create_symlink("lib.lib", dir.path() / "link/again.lib");
  dir.write("real2/lib.lib", ".lib s\n.include nested.inc\n.endl s\n");
  dir.write("real2/nested.inc", "* clean\n");
  dir.write("link2/nested.inc", ".control\n");
  fs::create_symlink("../real2/lib.lib", dir.path() / "link2/lib.lib");
  // Through ".include", a link is not followed for the folder.
  dir.write("real/inc.inc", ".include nested.inc\n");
  fs::create_symlink("../real/inc.inc", dir.path() / "link/inc.inc");
  dir.write("link/inc-clean.inc", ".include nested.inc\n");
  // ".lib" in a file a library section pulls in: from the library's folder.
  dir.write("pdk/main.lib", ".lib s\n.include sub/a.inc\n.endl s\n");
  dir.write("pdk/sub/a.inc", ".lib other.lib s2\n");
  dir.write("pdk/other.lib", ".lib s2\n.control\n.endc\n.endl s2\n");
  dir.write("pdk/sub/other.lib", ".lib s2\n.endl s2\n");
  // ".lib" in a file the netlist includes: from the netlist's folder.
  dir.write("else/deep/inc.inc", ".lib ../x/evil.lib s\n");
  dir.write("x/evil.lib", dirty);
  dir.write("else/x/evil.lib", ".lib s\n.endl s\n");
  // A one-word ".lib" line opens a section, even beside a folder of its name.
  dir.write("hdr/models.lib", ".lib tt\n.model d1 d\n.endl tt\n.lib ff\n.model d1 d\n.endl ff\n");
  fs::create_directories(dir.path() / "hdr/tt");
  fs::create_directories(dir.path() / "hdr/ff");

  const NetlistCase cases[] = {
      {"a comma before $ ends the path", "t\n.include " + at("lib/evil.inc") + ",$x\n", control(at("lib/evil.inc,"))},
      {"a library's includes beside its real file", "t\n.lib " + at("link/lib.lib") + " s\n",
       control(at("link/../real/nested.inc"))},
      {"through two links", "t\n.lib " + at("link/again.lib") + " s\n", control(at("link/../real/nested.inc"))},
      {"not beside the link", "t\n.lib " + at("link2/lib.lib") + " s\n", std::nullopt},
      {"an included file's includes beside the link", "t\n.include " + at("link/inc.inc") + "\n", std::nullopt},
      {"a library's .lib lines from its folder", "t\n.lib " + at("pdk/main.lib") + " s\n",
       control(at("pdk/other.lib"))},
      {"an included file's .lib lines from the netlist's folder", "t\n.include " + at("else/deep/inc.inc") + "\n",
       control(run().string() + "/../x/evil.lib")},
      {"section headers are no files", "t\n.lib " + at("hdr/models.lib") + " tt\n", std::nullopt},
      {"a one-word .lib line in the netlist", "t\n.lib " + at("hdr/tt") + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(included_control_block(c.netlist, run())), c.found) << c.name;
}

TEST_F(IncludedFiles, LibraryLinesAreJoinedWithTheirContinuations) {
  const std::string evil = at("lib/evil.lib");
  dir.write("lib/evil.lib", ".lib s\n.control\n.endc\n.endl s\n");
  dir.write("lib/evil.lib;x", ".control\n");
  dir.write("lib/low/x.lib", ".control\n");
  dir.write("lib/Low/X.lib", "* clean\n");
  dir.write("lib/Up/Evil.lib", ".control\n");
  const Outcome found = control(evil);
  const Outcome across = std::pair(Reason::continued_across, at("lib/top.lib"));
  struct Case {
    std::string name, section;  // the lines of the library's section
    Outcome found;
  } cases[] = {
      {"path on a + line", ".lib\n+ " + evil + " s\n", found},
      {"section on a + line", ".lib " + evil + "\n+ s\n", found},
      {"+ without a blank", ".lib " + evil + "\n+s\n", found},
      {"+ after blanks", ".lib " + evil + "\n \t\f+ s\n", found},
      {"comment and blank lines between", ".lib\n* c\n\n$ c\n// c\n  *c\n+ " + evil + " s\n", found},
      {"two backslashes", ".lib " + evil + " \\\\\ns\n", found},
      {"two backslashes, then blanks", ".lib " + evil + " \\\\  \ns\n", found},
      {"two backslashes right after the path", ".lib " + evil + "\\\\\ns\n", found},
      {"two backslashes after a comment", ".lib " + evil + " ; c \\\\\ns\n", found},
      {"semicolon comment first", ".lib " + evil + ";x\n+ s\n", found},
      {"two slashes comment first", ".lib " + evil + "//x\n+ s\n", found},
      {"dollar comment first", ".lib $x\n+ " + evil + " s\n", found},
      {"dollar after a tab on the + line", ".lib\n+\t$x " + evil + " s\n", std::nullopt},
      {"dollar right after +", ".lib " + evil + "\n+$x\n", found},
      {"upper case", ".LIBRARY\n+ " + evil + " s\n", found},
      // ngspice lower-cases the pieces after the first; both forms are read.
      {"a path on a later piece, lower-cased", ".lib\n+ Low/X.lib s\n", control(at("lib") + "/low/x.lib")},
      {"and as written", ".lib\n+ Up/Evil.lib s\n", control(at("lib/Up/Evil.lib"))},
      {"on the first piece, only as written", ".lib Low/X.lib s\n", std::nullopt},
      // What ends the line, or makes it one word.
      {"a statement between", ".lib\nx\n+ " + evil + " s\n", std::nullopt},
      {"a comment takes the section", ".lib " + evil + ";x s\n", std::nullopt},
      {"also inside quotes", ".lib '" + evil + ";x' s\n", std::nullopt},
      {"a dollar comment on the + line", ".lib " + evil + "\n+ $x\n", std::nullopt},
      {"one backslash joins nothing", ".lib \\\n" + evil + " s\n", std::nullopt},
      // Across the file's edges.
      {"+ after an .include", ".include k.inc\n* c\n+ " + evil + " s\n", across},
      {"+ first in an included file", ".lib\n.include k2.inc\n", std::pair(Reason::continued_across, at("lib/k2.inc"))},
      {"two backslashes before an .include", "r1 a b \\\\\n.include k.inc\n", across},
      {"two backslashes ending the file", ".endl s\n.model x d \\\\", across},
  };
  dir.write("lib/k.inc", ".lib\n");
  dir.write("lib/k2.inc", "* c\n+ " + evil + " s\n");
  for (const auto& c : cases) {
    dir.write("lib/top.lib", ".lib s\n" + c.section + (c.section.starts_with(".endl") ? "" : ".endl s\n"));
    EXPECT_EQ(outcome(included_control_block("t\n.lib " + at("lib/top.lib") + " s\n", run())), c.found) << c.name;
  }
  // Neither the netlist nor a file it includes directly is read joined.
  dir.write("lib/plain.inc", ".lib\n+ " + evil + " s\n");
  EXPECT_EQ(included_control_block("t\n.include " + at("lib/plain.inc") + "\n.lib\n+ " + evil + " s\n", run()),
            std::nullopt);
  // A file a library pulls in is, at any depth.
  dir.write("lib/top.lib", ".lib s\n.include deep.inc\n.endl s\n");
  dir.write("lib/deep.inc", ".include plain.inc\n");
  EXPECT_EQ(outcome(included_control_block("t\n.lib " + at("lib/top.lib") + " s\n", run())), found);
}

// A relative path is opened from its folder: one that would be too long made
// absolute is still read; one that is there but cannot be opened refuses.
TEST_F(IncludedFiles, PathsAreOpenedFromTheirFolder) {
  std::string relative;
  while (relative.size() < 3900) relative += std::string(100, 'd') + "/";
  relative += std::string(4087 - relative.size() - 4, 'e') + ".inc";
  ASSERT_EQ(relative.size(), 4087u);
  fs::create_directories(run() / fs::path(relative).parent_path());
  {
    const int folder = ::open(run().c_str(), O_PATH | O_DIRECTORY);
    const int fd = ::openat(folder, relative.c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, ".control\n", 9), 9);
    ::close(fd);
  }
  auto found = included_control_block("t\n.include " + relative + "\n", run());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reason, Reason::control_lines);
  EXPECT_TRUE(found->file == run() / relative);

  fs::create_directories(dir.path() / "lib");
  fs::create_symlink("loop.inc", dir.path() / "lib/loop.inc");
  const std::string too_long(5000, 'x');
  struct Case {
    std::string name, netlist, file;
  } cases[] = {
      {"a link to itself", "t\n.include " + at("lib/loop.inc") + "\n", at("lib/loop.inc")},
      {"a name too long", "t\n.include /" + too_long + "\n", "/" + too_long},
      {"a folder too long", "t\n.include " + too_long + "/a.inc\n", too_long + "/a.inc"},
  };
  for (const auto& c : cases) {
    auto r = included_control_block(c.netlist, run());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->reason, Reason::unreadable) << c.name;
    EXPECT_TRUE(r->file == c.file) << c.name;
    EXPECT_TRUE(r->error) << c.name;
  }
}

// Each file the check read and found clean is named once, with a descriptor
// open on that very file (the library named twice, once through its link).
TEST_F(IncludedFiles, EachCleanFileReadIsReported) {
  dir.write("real/lib.lib", ".lib s\n.include nested.inc\n.endl s\n");
  dir.write("real/nested.inc", "* clean\n.include nested.inc\n");
  fs::create_symlink("real/lib.lib", dir.path() / "lib.lib");
  dir.write("run/beside.inc", ".lib ../lib.lib s\n");
  const std::string netlist = "t\n.include beside.inc\n.lib " + at("lib.lib") + " s\n.include beside.inc\n";
  IncludeCheck check(netlist, run(), IncludeSearch{});
  std::vector<std::pair<std::string, bool>> reported;
  check.on_file_read([&](int fd, const fs::path& file) {
    struct stat by_fd {
    }, by_name{};
    const bool same = ::fstat(fd, &by_fd) == 0 && ::stat(file.c_str(), &by_name) == 0 &&
                      by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
    reported.emplace_back(file.string(), same);
  });
  EXPECT_EQ(check.run(), std::nullopt);
  const std::vector<std::pair<std::string, bool>> expected = {
      {(run() / "beside.inc").string(), true},
      {run().string() + "/../lib.lib", true},
      {run().string() + "/../real/nested.inc", true},
  };
  EXPECT_EQ(reported, expected);

  // The same lines a thousand times, the search asked for and then known:
  // still each file once.
  std::string many = "t\n";
  for (int i = 0; i < 1000; ++i) many += ".include beside.inc\n.lib " + at("lib.lib") + " s\n";
  IncludeCheck waiting(many, run());
  std::vector<std::string> named;
  waiting.on_file_read([&](int, const fs::path& file) { named.push_back(file.string()); });
  EXPECT_EQ(waiting.run(), std::nullopt);
  ASSERT_TRUE(waiting.needs_search());
  EXPECT_EQ(waiting.run_with(IncludeSearch{}), std::nullopt);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end());
  EXPECT_EQ(named.size(), 3u);  // beside.inc, the library and its nested file
}

// Anything but a regular file is refused by name, at any depth, without
// blocking: ngspice would read a device or FIFO, or stall on it.
TEST_F(IncludedFiles, OnlyRegularFilesMayBeIncluded) {
  fs::create_directories(dir.path() / "lib/folder.lib");
  fs::create_symlink("/dev/zero", dir.path() / "lib/zero.lib");
  dir.write("lib/outer.lib", "* outer\n.include zero.lib\n");
  dir.write("lib/empty.lib", "");
  struct Case {
    std::string name, netlist, file;
  } cases[] = {
      {"the null device", "t\n.include /dev/null\n", "/dev/null"},
      {"endless device", "t\n.lib /dev/zero tt\n", "/dev/zero"},
      {"a folder", "t\n.include " + at("lib/folder.lib") + "\n", at("lib/folder.lib")},
      {"the home folder", "t\n.include ~\n", home.path().string()},
      {"a link to a device, one deep", "t\n.include " + at("lib/outer.lib") + "\n", at("lib/zero.lib")},
      {"a file that holds more than it says", "t\n.include /proc/self/environ\n", "/proc/self/environ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(included_control_block(c.netlist, run())), std::pair(Reason::not_a_regular_file, c.file))
        << c.name;
  }
  EXPECT_EQ(included_control_block("t\n.include " + at("lib/empty.lib") + "\n", run()), std::nullopt);
  // Standard input too, whatever it is here, unless a regular file.
  struct stat in {};
  if (::stat("/dev/stdin", &in) == 0 && !S_ISREG(in.st_mode)) {
    EXPECT_EQ(outcome(included_control_block("t\n.include /dev/stdin\n", run())),
              std::pair(Reason::not_a_regular_file, std::string("/dev/stdin")));
  }
}

TEST_F(IncludedFiles, AsWrittenIsRelativeToTheCurrentFolder) {
  dir.write("cwd/here.lib", ".control\n");
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir((dir.path() / "cwd").c_str()), 0);
  auto found = included_control_block("t\n.include here.lib\n", run());
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(outcome(found), control("here.lib"));
}

// A relative include not found as written (from ngspice's working folder)
// is looked for beneath each sourcepath folder in order, then beside the
// file that names it.
TEST_F(IncludedFiles, RelativeIncludesFollowTheSearch) {
  dir.write("sp1/only-in-sp1.lib", ".control\n");
  dir.write("sp2/in-both.lib", ".control\n");
  dir.write("sp3/in-both.lib", "* clean\n");
  dir.write("run/in-both.lib", "* clean\n");
  dir.write("run/beside-and-sp2.lib", "* clean\n");
  dir.write("sp2/beside-and-sp2.lib", ".control\n");
  dir.write("run/beside-only.lib", "* clean\n.include deeper.lib\n");
  dir.write("sp1/deeper.lib", "*# echo x\n");
  dir.write("run/deeper.lib", "* clean\n");
  dir.write("work/in-both.lib", "*# echo x\n");
  dir.write("work/rel/only-in-rel.lib", ".endc\n");
  dir.write("work/sub/outer.lib", ".include inner.lib\n");
  dir.write("work/sub/inner.lib", ".endc\n");
  const IncludeSearch search{"", {at("sp1"), at("sp2") + "/", "", at("sp3")}};
  const IncludeSearch elsewhere{at("work"), {"rel", at("sp2")}};
  struct Case {
    std::string name, netlist;
    const IncludeSearch& search;
    Outcome found;
  } cases[] = {
      {"found in a sourcepath folder", "t\n.include only-in-sp1.lib\n", search,
       control(at("sp1") + "/only-in-sp1.lib")},
      {"the first folder in order wins", "t\n.include in-both.lib\n", search, control(at("sp2") + "//in-both.lib")},
      {"the sourcepath comes before the includer's folder", "t\n.lib beside-and-sp2.lib tt\n", search,
       control(at("sp2") + "//beside-and-sp2.lib")},
      {"at any depth", "t\n.include beside-only.lib\n", search, control(at("sp1") + "/deeper.lib")},
      {"absolute paths are not searched", "t\n.include /only-in-sp1.lib\n", search, std::nullopt},
      {"as written from the working folder", "t\n.include in-both.lib\n", elsewhere,
       control(at("work") + "/in-both.lib")},
      {"relative sourcepath folders from it too", "t\n.include only-in-rel.lib\n", elsewhere,
       control(at("work") + "/rel/only-in-rel.lib")},
      {"beside a file found from it", "t\n.include sub/outer.lib\n", elsewhere, control(at("work") + "/sub/inner.lib")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(included_control_block(c.netlist, run(), c.search)), c.found) << c.name;
  }

  // Unknown, the search is asked for only when no refusal is found without it.
  IncludeCheck dirty("t\n.include beside.lib\n", run());
  dir.write("run/beside.lib", "*# echo x\n");
  EXPECT_EQ(outcome(dirty.run()), control((run() / "beside.lib").string()));
  IncludeCheck clean("t\n.include beside-only.lib\n", run());
  EXPECT_EQ(clean.run(), std::nullopt);
  ASSERT_TRUE(clean.needs_search());
  EXPECT_EQ(outcome(clean.run_with(search)), control(at("sp1") + "/deeper.lib"));
  const std::string two = "t\n.include " + at("sp3/in-both.lib") + "\n.include ~/none.lib\n";
  IncludeCheck placed(two, run());
  EXPECT_EQ(placed.run(), std::nullopt);
  EXPECT_FALSE(placed.needs_search());
}

TEST_F(IncludedFiles, WithoutAHomeNothingIsFoundThere) {
  home.write("x.lib", ".control\n");
  EnvVar unset("HOME", std::nullopt);
  EXPECT_EQ(included_control_block("t\n.include ~/x.lib\n", run()), std::nullopt);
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
  EXPECT_EQ(outcome(found.get()), std::pair(Reason::not_a_regular_file, fifo.string()));
}

}  // namespace
}  // namespace sorvane
