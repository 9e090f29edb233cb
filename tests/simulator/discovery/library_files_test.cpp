#include "simulator/discovery/library_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/text.hpp"
#include "simulator/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> collect_with(bool ngspice, const fs::path& folder) {
  std::vector<std::string> names;
  if (ngspice) collect_ngspice_libraries(folder, names, 0);
  else collect_ltspice_libraries(folder, names, 0);
  return names;
}

TEST(CollectLibraries, ExtensionRulesOfBothSimulators) {
  TempDir dir;
  for (auto name :
       {"bsim4.LIB", "opamp.Mod", "model.sp",  "deck.cir",           "x.spi",      "spinit",    ".ngspicerc", "a.inc",
        "b.SUB",     "LTC.lib",   "diode.MOD", "spinit.local",       "ngspice.rc", "notes.txt", "tclspinit",  "Spinit",
        "noext",     "dot.",      "spinitx",   "models.lib/inner.Sp"}) {
    dir.write(name, "*");
  }
  fs::create_symlink(dir.path() / "missing", dir.path() / "gone.lib");  // dangling: collected by name
  EXPECT_EQ(sorted(collect_with(true, dir.path())),
            (std::vector<std::string>{".ngspicerc", "LTC.lib", "a.inc", "b.SUB", "bsim4.LIB", "deck.cir", "diode.MOD",
                                      "gone.lib", "inner.Sp", "model.sp", "opamp.Mod", "spinit", "spinitx", "x.spi"}));
  EXPECT_EQ(sorted(collect_with(false, dir.path())),
            (std::vector<std::string>{"LTC.lib", "a.inc", "b.SUB", "bsim4.LIB", "diode.MOD", "gone.lib", "opamp.Mod"}));
}

TEST(CollectLibraries, NamesKeepTheirCaseRepeatsAndGetReplacementCharacters) {
  TempDir dir;
  dir.write("one/Same.lib", "*");
  dir.write("two/Same.lib", "*");
  dir.write("bad\xff.lib", "*");
  auto names = sorted(collect_with(false, dir.path()));
  EXPECT_EQ(names, (std::vector<std::string>{"Same.lib", "Same.lib", "bad\xEF\xBF\xBD.lib"}));
}

TEST(CollectLibraries, WalkOrderIsListingOrderDepthFirst) {
  TempDir dir;
  dir.write("p/p.lib", "*");
  dir.write("p/deeper/pd.lib", "*");
  dir.write("q.lib", "*");
  dir.write("r/r.lib", "*");
  // Expected order follows the system's own listing.
  std::vector<std::string> expected;
  auto top_names = list_folder(dir.path());
  auto p_names = list_folder(dir.path() / "p");
  ASSERT_TRUE(top_names && p_names);
  for (const auto& top : *top_names) {
    if (top == "q.lib") expected.push_back("q.lib");
    if (top == "r") expected.push_back("r.lib");
    if (top == "p") {
      for (const auto& inner : *p_names) {
        expected.push_back(inner == "deeper" ? "pd.lib" : "p.lib");
      }
    }
  }
  EXPECT_EQ(collect_with(true, dir.path()), expected);
}

TEST(LibraryWalks, DepthLimits) {
  TempDir dir;
  dir.write("a/b/c/x.lib", "*");
  dir.write("a/b/c/d/y.lib", "*");
  dir.write("a/b/c/d/e/z.lib", "*");
  EXPECT_EQ(collect_with(true, dir.path()), std::vector<std::string>{"x.lib"});
  EXPECT_EQ(collect_with(false, dir.path()), std::vector<std::string>{"x.lib"});

  EXPECT_EQ(find_file_recursive(dir.path(), "y.lib", 0), dir.path() / "a/b/c/d/y.lib");
  EXPECT_EQ(find_file_recursive(dir.path(), "z.lib", 0), std::nullopt);
  // A caller further down starts closer to the bound.
  EXPECT_EQ(find_file_recursive(dir.path(), "y.lib", 1), std::nullopt);
}

TEST(LibraryWalks, SymbolicLinkLoopIsBoundedByTheDepth) {
  TempDir dir;
  dir.write("a.lib", "*");
  fs::create_symlink(dir.path(), dir.path() / "loop");
  EXPECT_EQ(collect_with(true, dir.path()), (std::vector<std::string>(4, "a.lib")));  // depths 0 to 3
  EXPECT_EQ(find_file_recursive(dir.path(), "absent.lib", 0), std::nullopt);
}

TEST(FindFileRecursive, DirectTestFirstThenSubfoldersInListingOrder) {
  TempDir dir;
  // A folder answers for the name too.
  fs::create_directories(dir.path() / "x.lib");
  EXPECT_EQ(find_file_recursive(dir.path(), "x.lib", 0), dir.path() / "x.lib");

  // The earlier-listed subfolder wins, however deep its match.
  TempDir order;
  order.write("p/1/2/3/m.lib", "*");
  order.write("q/m.lib", "*");
  order.write("q/m.lib.not", "*");
  std::string first;
  auto names = list_folder(order.path());
  ASSERT_TRUE(names);
  for (const auto& name : *names) {
    if (name == "p" || name == "q") {
      first = name;
      break;
    }
  }
  auto expected = first == "p" ? order.path() / "p/1/2/3/m.lib" : order.path() / "q/m.lib";
  EXPECT_EQ(find_file_recursive(order.path(), "m.lib", 0), expected);

  // A direct hit beats any subfolder.
  order.write("m.lib", "*");
  EXPECT_EQ(find_file_recursive(order.path(), "m.lib", 0), order.path() / "m.lib");
}

// One walk answers every name as the search one name at a time does.
TEST(LibraryIndex, AgreesWithTheSearchForEveryName) {
  TempDir dir;
  dir.write("top.lib", "*");
  dir.write("p/1/2/3/m.lib", "*");
  dir.write("q/m.lib", "*");
  dir.write("q/top.lib", "*");
  dir.write("q/r/s.lib", "*");
  dir.write("a/b/c/d/y.lib", "*");    // depth 4: found
  dir.write("a/b/c/d/e/z.lib", "*");  // depth 5: beyond the bound
  fs::create_directories(dir.path() / "p/dir.lib");
  fs::create_directory_symlink(dir.path(), dir.path() / "q/loop");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.lib");
  const LibraryIndex index(dir.path());
  for (const char* name :
       {"top.lib", "m.lib", "s.lib", "y.lib", "z.lib", "dir.lib", "dangling.lib", "loop", "q", "1", "absent.lib"}) {
    EXPECT_EQ(index.find(name), find_file_recursive(dir.path(), name, 0)) << name;
  }
  EXPECT_EQ(index.find("z.lib"), std::nullopt);
  EXPECT_EQ(index.find("top.lib"), dir.path() / "top.lib");
  EXPECT_EQ(LibraryIndex(dir.path() / "missing").find("top.lib"), std::nullopt);
}

// The file system has the last word on a name: a volume that ignores letter
// case answers for a name stored in another case, also in a folder searched
// before the one that lists the name exactly, and one that ignores how an
// accented letter is composed answers for either form; the search's folders,
// order and depth still bound them.
TEST(LibraryIndex, AsksTheFileSystemAboutNamesItDoesNotList) {
  TempDir dir;
  dir.write("LTC.LIB", "*");
  dir.write("deep/ltc.lib", "*");
  dir.write("x/y/opamp.sub", "*");
  dir.write("u/A\xCC\x88.lib", "*");    // an A and a combining diaeresis
  dir.write("a/b/c/d/e/far.lib", "*");  // depth 5
  // Such volumes over this one: the last component matches an entry of its
  // folder when both fold alike.
  using Fold = std::string (*)(std::string_view);
  const auto volume = [](Fold fold) {
    return [fold](const fs::path& p) {
      if (path_exists(p)) return true;
      auto entries = list_folder(p.parent_path());
      const std::string wanted = fold(p.filename().native());
      return entries &&
             std::any_of(entries->begin(), entries->end(), [&](const std::string& e) { return fold(e) == wanted; });
    };
  };
  const Fold composed = [](std::string_view name) {
    std::string s(name);
    for (std::size_t at; (at = s.find("A\xCC\x88")) != std::string::npos;) s.replace(at, 3, "\xC3\x84");
    return s;
  };
  const LibraryIndex case_blind(dir.path(), volume(ascii_lower));
  const LibraryIndex form_blind(dir.path(), volume(composed));
  const LibraryIndex exact(dir.path());
  struct Case {
    std::string name;
    std::optional<fs::path> case_blind, form_blind, exact;
  } cases[] = {
      {"ltc.lib", dir.path() / "ltc.lib", dir.path() / "deep/ltc.lib", dir.path() / "deep/ltc.lib"},
      {"LTC.LIB", dir.path() / "LTC.LIB", dir.path() / "LTC.LIB", dir.path() / "LTC.LIB"},
      {"Opamp.SUB", dir.path() / "x/y/Opamp.SUB", std::nullopt, std::nullopt},
      {"\xC3\x84.lib", std::nullopt, dir.path() / "u/\xC3\x84.lib", std::nullopt},  // the composed A with diaeresis
      {"FAR.lib", std::nullopt, std::nullopt, std::nullopt},
      {"absent.lib", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(case_blind.find(c.name), c.case_blind) << c.name;
    EXPECT_EQ(form_blind.find(c.name), c.form_blind) << c.name;
    EXPECT_EQ(exact.find(c.name), c.exact) << c.name;
  }
}

// A folder that can be searched but not listed answers for a name at its
// place in the search; what lies below it stays unknown, to the search too.
TEST(LibraryIndex, FolderSearchedButNotListedStillAnswers) {
  TempDir dir;
  test::make_open_to_all(dir.path());
  for (auto name : {"hidden/only.lib", "hidden/sub/deeper.lib"}) ::chmod(dir.write(name, "*").c_str(), 0644);
  test::make_open_to_all(dir.path() / "hidden/sub");
  ::chmod((dir.path() / "hidden").c_str(), 0111);
  auto check = [&] {
    const LibraryIndex index(dir.path());
    if (index.find("only.lib") != dir.path() / "hidden/only.lib") return 1;
    if (find_file_recursive(dir.path(), "only.lib", 0) != dir.path() / "hidden/only.lib") return 2;
    if (index.find("deeper.lib") || find_file_recursive(dir.path(), "deeper.lib", 0)) return 3;
    return 0;
  };
  // Root lists every folder; a plain user does not.
  EXPECT_EQ(::geteuid() == 0 ? test::run_as_unknown_user(check) : check(), 0);
  test::make_open_to_all(dir.path() / "hidden");
}

TEST(LibraryWalks, MissingFileOrUnlistableStartsGiveNothing) {
  TempDir dir;
  auto file = dir.write("plain.lib", "*");
  for (const fs::path& start : {dir.path() / "missing", file}) {
    std::vector<std::string> names{"kept"};
    collect_ngspice_libraries(start, names, 0);
    collect_ltspice_libraries(start, names, 0);
    EXPECT_EQ(names, std::vector<std::string>{"kept"}) << start;
    EXPECT_EQ(find_file_recursive(start, "x.lib", 0), std::nullopt) << start;
  }
}

TEST(LibraryWalks, UnreadableFolderIsPassedOver) {
  TempDir dir;
  test::make_open_to_all(dir.path());
  dir.write("open/a.lib", "*");
  dir.write("closed/b.lib", "*");
  test::make_open_to_all(dir.path() / "open");
  ::chmod((dir.path() / "open/a.lib").c_str(), 0644);
  ::chmod((dir.path() / "closed").c_str(), 0);
  auto check = [&] {
    std::vector<std::string> names;
    collect_ngspice_libraries(dir.path(), names, 0);
    if (names != std::vector<std::string>{"a.lib"}) return 1;
    if (find_file_recursive(dir.path(), "b.lib", 0)) return 2;
    if (find_file_recursive(dir.path(), "a.lib", 0) != dir.path() / "open/a.lib") return 3;
    return 0;
  };
  // Root reads every folder; a plain user does not.
  EXPECT_EQ(::geteuid() == 0 ? test::run_as_unknown_user(check) : check(), 0);
}

}  // namespace
}  // namespace sorvane
