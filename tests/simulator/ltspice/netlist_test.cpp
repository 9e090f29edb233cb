/*
 * Checks three netlist helpers with tables of named cases. The first finds .include and .lib
 * lines, giving the exact text each match covers, the path with its quotes removed, and the file
 * name. The second reduces a path to its file name. The third adds LTspice directives before the
 * first end line according to a quality word. Each case's name is printed on failure so a broken
 * row can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/ltspice/netlist.hpp"

namespace sorvane {
namespace {

// Holds three fields of each found line so that expectations compare as plain structs; PrintTo
// makes gtest show a failing value as three quoted strings.
struct Found {
  std::string matched, path_text, file_name;
  bool operator==(const Found&) const = default;
  friend void PrintTo(const Found& f, std::ostream* os) {
    *os << testing::PrintToString(f.matched) << " " << testing::PrintToString(f.path_text) << " "
        << testing::PrintToString(f.file_name);
  }
};

std::vector<Found> found(std::string_view netlist) {
  std::vector<Found> out;
  for (auto& l : find_library_lines(netlist)) out.push_back({l.matched, l.path_text, l.file_name});
  return out;
}

// From the cases, a match must begin a line, possibly after blanks, and may take surrounding blank
// lines. With CRLF it keeps the carriage return but not the line feed, while path and file name
// are trimmed. A section word such as "TT" stays in both path and file name.
TEST(LibraryLines, AreFoundInAnyCaseWithTheirSurroundings) {
  struct Case {
    std::string name, netlist;
    std::vector<Found> lines;
  } cases[] = {
      {"include", "* t\n.include foo.lib\nR1 a 0 1\n", {{".include foo.lib", "foo.lib", "foo.lib"}}},
      {"upper and mixed case",
       ".INCLUDE A.LIB\n.Lib /x/b.lib\n",
       {{".INCLUDE A.LIB", "A.LIB", "A.LIB"}, {".Lib /x/b.lib\n", "/x/b.lib", "b.lib"}}},
      {"abbreviated inc is not one", ".inc foo.lib\n.includes x\n", {}},
      {"quotes are taken off the path",
       ".include \"/a b/c.lib\"\n.lib 'd.lib'\n",
       {{".include \"/a b/c.lib\"", "/a b/c.lib", "c.lib"}, {".lib 'd.lib'\n", "d.lib", "d.lib"}}},
      // At the end of the text the final line feed goes with the match.
      {"library with a section", ".lib models.lib TT\n", {{".lib models.lib TT\n", "models.lib TT", "models.lib TT"}}},
      {"blank lines around it go with it",
       "R1 a 0 1\n\n  .include x.lib  \n\nR2 b 0 1",
       {{"\n  .include x.lib  \n", "x.lib", "x.lib"}}},
      {"crlf", "* t\r\n.include x.lib\r\nR1 a 0 1\r\n", {{".include x.lib\r", "x.lib", "x.lib"}}},
      {"unicode white space",
       "\xC2\xA0.include\xE2\x80\x83x.lib\xE3\x80\x80\nR1",
       {{"\xC2\xA0.include\xE2\x80\x83x.lib\xE3\x80\x80", "x.lib", "x.lib"}}},
      {"not at a line start", "R1 a 0 1 .include x.lib\n", {}},
      {"relative path", ".include sub/x.lib", {{".include sub/x.lib", "sub/x.lib", "x.lib"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.netlist), c.lines) << c.name;
}

// Trailing "/" and "." components are skipped, so "a/x.lib/." gives "x.lib"; when the last
// ordinary component is ".." or there is none, the input comes back as it was.
TEST(LibraryLines, FileNameIsTheLastOrdinaryComponent) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"x.lib", "x.lib"},
      {"/a/b/x.lib", "x.lib"},
      {"a/x.lib/", "x.lib"},
      {"a/x.lib/.", "x.lib"},
      {"a/..", "a/.."},
      {"/", "/"},
      {"", ""},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(library_file_name(c.path), c.name) << c.path;
}

// The expected order is .backanno, .save all, then plotwinsize, which is 128 only for the exact
// word "fast" and 0 otherwise. A directive already present in any case is skipped, but a mention
// in a comment line does not count. Output uses LF endings with the final line feed dropped, and
// without an end line nothing is added.
TEST(LtspiceDirectives, GoBeforeTheEndLineWhenNotMentioned) {
  const std::string added = ".backanno\n.save all\n.options plotwinsize=0\n";
  struct Case {
    std::string name, netlist, quality, expected;
  } cases[] = {
      {"all three", "* t\nR1 a 0 1\n.end\n", "smooth", "* t\nR1 a 0 1\n" + added + ".end"},
      {"fast", "* t\n.end", "fast", "* t\n.backanno\n.save all\n.options plotwinsize=128\n.end"},
      {"Fast is not fast", "* t\n.end", "Fast", "* t\n" + added + ".end"},
      {"balanced", "* t\n.end", "balanced", "* t\n" + added + ".end"},
      {"empty quality", "* t\n.end", "", "* t\n" + added + ".end"},
      {"upper-case end with blanks", "* t\r\n  .END \r\n", "smooth", "* t\n" + added + "  .END "},
      {"first end line only", "* t\n.end\n.end\n", "smooth", "* t\n" + added + ".end\n.end"},
      {"existing save", "* t\n.save V(out)\n.end", "smooth",
       "* t\n.save V(out)\n.backanno\n.options plotwinsize=0\n.end"},
      {"existing plotwinsize in any case", "* t\n.OPTIONS PLOTWINSIZE=0\n.end", "fast",
       "* t\n.OPTIONS PLOTWINSIZE=0\n.backanno\n.save all\n.end"},
      {"backanno in a comment", "* no .backanno please\n.end", "smooth",
       "* no .backanno please\n.save all\n.options plotwinsize=0\n.end"},
      {"no end line", "* t\r\nR1 a 0 1\r\n", "smooth", "* t\nR1 a 0 1"},
      {"trailing carriage return stays", "* t\r\nR1 a 0 1\r", "smooth", "* t\nR1 a 0 1\r"},
      {"empty netlist", "", "smooth", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(add_ltspice_directives(c.netlist, c.quality), c.expected) << c.name;
}

}  // namespace
}  // namespace sorvane
