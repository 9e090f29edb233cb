/*
 * Tests how simulator executables and their library folders are found, together with the path
 * helpers that search uses. Most tests build a fake machine with FakeTree and pass its root as the
 * prefix for every fixed candidate path. They replace `which` with a StubWhich script and capture
 * log records. Each then checks both the path returned and the exact log lines with their levels,
 * all of which must carry the simulator target. While a FakeTree exists, HOME points into it, so
 * "~/" candidates resolve inside the tree. The final test looks at the real machine and skips
 * whenever another install would be found first.
 */
#include "simulator/discovery/simulators.hpp"
#include "simulator/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using spdlog::level::info;
using spdlog::level::warn;
using test::EnvVar;
using test::LogCapture;
using test::StubWhich;
using test::TempDir;

constexpr std::string_view kSim = log::kSimulatorTarget;

// A fake machine: absolute paths below a temporary folder, with its own home.
struct FakeTree {
  TempDir dir;
  // Declared after dir, so the tree's home path already exists in name when HOME is set.
  EnvVar home{"HOME", (dir.path() / "home").string()};

  FakeTree() {
    // Opened to everyone so that a test running under an unknown user id can still walk the tree.
    test::make_open_to_all(dir.path());
    fs::create_directories(dir.path() / "home");
  }
  fs::path root() const { return dir.path(); }
  // Joins by plain concatenation: "/usr/bin" becomes "<root>/usr/bin", which is why callers pass
  // absolute paths.
  std::string at(std::string_view abs) const { return dir.path().string() + std::string(abs); }
  std::string folder(std::string_view abs) const {
    fs::create_directories(at(abs));
    return at(abs);
  }
  // Drops the leading slash so the path is written below the tree. The file holds "x", and its
  // full path is returned.
  std::string file(std::string_view abs) const { return dir.write(std::string(abs.substr(1)), "x").string(); }
  std::string home_at(std::string_view rel) const { return (dir.path() / "home").string() + "/" + std::string(rel); }
};

std::vector<std::pair<std::string, spdlog::level::level_enum>> simulator_lines(const LogCapture& capture) {
  std::vector<std::pair<std::string, spdlog::level::level_enum>> lines;
  for (const auto& r : capture.records()) {
    // Every captured record must come from the simulator target; the check is made here as well as
    // by comparing messages.
    EXPECT_EQ(r.target, kSim) << r.message;
    lines.emplace_back(r.message, r.level);
  }
  return lines;
}

using Lines = std::vector<std::pair<std::string, spdlog::level::level_enum>>;

TEST(PathRules, EqualityByComponentsGrandparentAndJoin) {
  struct Eq {
    const char* a;
    const char* b;
    bool equal;
  } eqs[] = {
      {"/a/b", "/a/b", true},  {"/a//b/", "/a/b", true}, {"/a/./b/.", "/a/b", true},
      {"/a/b", "/a/c", false}, {"a/b", "/a/b", false},   {"/a/b/c", "/a/b", false},
  };
  // The table shows that repeated slashes, a trailing slash and "." components make no difference.
  // A relative path never equals an absolute one, and a longer path never equals its own prefix.
  for (const auto& e : eqs) EXPECT_EQ(same_path(e.a, e.b), e.equal) << e.a << " vs " << e.b;

  struct Up {
    const char* exe;
    std::optional<std::string> grandparent;
  } ups[] = {
      {"/Applications/LTspice.app/Contents/MacOS/LTspice", "/Applications/LTspice.app/Contents"},
      {"/usr/bin/ngspice", "/usr"},
      {"/usr/local/bin/ltspice", "/usr/local"},
      {"/bin/ngspice", "/"},
      {"/ngspice", std::nullopt},
      {"/", std::nullopt},
      {"ngspice", std::nullopt},
      {"bin/ngspice", ""},
  };
  // A grandparent needs two levels above the file: "/bin/ngspice" gives "/", and "/ngspice" gives
  // nothing. The relative "bin/ngspice" yields an empty path rather than nullopt.
  for (const auto& u : ups) {
    auto g = grandparent(u.exe);
    ASSERT_EQ(g.has_value(), u.grandparent.has_value()) << u.exe;
    if (g) {
      EXPECT_EQ(g->string(), *u.grandparent) << u.exe;
    }
  }

  // No doubled separator appears, whether or not the base ends in a slash.
  EXPECT_EQ(join_path("/Users/me/", "ngspice/lib").string(), "/Users/me/ngspice/lib");
  EXPECT_EQ(join_path("/Users/me", "ngspice/lib").string(), "/Users/me/ngspice/lib");
  // A byte that is not valid UTF-8 is shown as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(display_path(fs::path("/x/\xff/lib")), "/x/\xEF\xBF\xBD/lib");
}

TEST(HomeFolder, ComesFromHomeOrTheUserDatabase) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string db_home = pw->pw_dir;
  // A separator is added only when the database's home folder does not already end in one.
  std::string db_expected = db_home + (db_home.ends_with("/") ? "" : "/") + "ngspice/lib";
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/Users/me", "/Users/me/ngspice/lib"},
      {"/Users/me/", "/Users/me/ngspice/lib"},
      {"", db_expected},
      {std::nullopt, db_expected},
  };
  for (const auto& c : cases) {
    // nullopt leaves HOME unset. Both unset and empty HOME fall back to the user database entry
    // for the real uid.
    EnvVar home("HOME", c.home);
    auto p = expand_home_path("~/ngspice/lib");
    ASSERT_TRUE(p) << c.home.value_or("(unset)");
    EXPECT_EQ(p->string(), c.expected) << c.home.value_or("(unset)");
  }
  EnvVar home("HOME", "/Users/me");
  // Only a leading "~/" expands. A bare "~", the "~name" form and a "~" further along the path are
  // all refused.
  for (const char* not_home : {"~", "~ngspice/lib", "/x/~/lib", "ngspice/~/lib"}) {
    EXPECT_FALSE(expand_home_path(not_home)) << not_home;
  }
}

TEST(HomeFolder, WithoutAnyHomeTheSingleSearchesTestRelativeCandidatesAndTheListPassesThemOver) {
  // Only root can switch to a uid that has no database entry, and only then can the home folder be
  // truly missing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id unknown to the user database";
  ASSERT_EQ(::getpwuid(test::kUnknownUid), nullptr);
  FakeTree tree;
  StubWhich which("exit 1");
  // The "~" folder in the working folder answers for the candidates as written.
  fs::path work = tree.folder("/work");
  for (auto rel : {"~/Library/Application Support/LTspice/lib", "~/ngspice/lib"}) {
    // These create folders literally named "~" under the working folder. The single finders return
    // their "~/" candidates unexpanded, so they resolve relative to that folder.
    fs::create_directories(work / rel);
  }
  // The unknown user must be able to reach every folder the finders test.
  for (auto& e : fs::recursive_directory_iterator(tree.root())) test::make_open_to_all(e.path());
  EnvVar home("HOME", std::nullopt);

  // Each step returns its own code, so a nonzero result shows which check failed inside the child.
  int code = test::run_as_unknown_user([&] {
    if (::chdir(work.c_str()) != 0) return 1;
    if (home_folder()) return 2;
    auto lt = find_ltspice_library_dir(tree.root());
    if (!lt || lt->string() != "~/Library/Application Support/LTspice/lib") return 3;
    auto ng = find_ngspice_library_dir(tree.root());
    if (!ng || ng->string() != "~/ngspice/lib") return 4;
    // Unlike the single finders, the list skips candidates it cannot expand, so it comes back
    // empty here.
    if (!find_ngspice_library_dirs(tree.root()).empty()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(SearchPath, WhichOutputIsTrimmedAndOnlyASuccessfulNonBlankAnswerCounts) {
  struct Case {
    const char* name;
    std::string body;  // empty: no `which` at all
    std::optional<std::string> expected;
  } cases[] = {
      {"path and newline", "printf '/x/bin/ngspice\\n'", "/x/bin/ngspice"},
      {"unicode white space", "printf '\\302\\240 /x/bin/ngspice \\t\\n\\n'", "/x/bin/ngspice"},
      {"invalid utf-8", "printf '/x/\\377/ngspice\\n'", "/x/\xEF\xBF\xBD/ngspice"},
      {"no existence test", "printf 'not a path'", "not a path"},
      {"only white space", "printf '  \\n\\t\\n'", std::nullopt},
      {"empty", "exit 0", std::nullopt},
      {"exit 1 with output", "printf '/x/bin/ngspice\\n'; exit 1", std::nullopt},
      {"killed", "printf '/x/bin/ngspice\\n'; kill -9 $$", std::nullopt},
      {"stderr ignored", "printf '/x/ngspice'; printf 'noise' >&2", "/x/ngspice"},
      {"missing which", "", std::nullopt},
  };
  for (const auto& c : cases) {
    StubWhich which(c.body);
    EXPECT_EQ(find_in_search_path("ngspice"), c.expected) << c.name;
  }
  // The name is its one argument, and its standard input is empty even when
  // the agent's own has something to read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "leak", 4), 4);
  ::close(fds[1]);
  int saved_stdin = ::dup(STDIN_FILENO);  // -1 when the test runs without one
  // If stdin was closed, the pipe's read end may already be descriptor 0, and then neither dup2
  // nor close is wanted.
  if (fds[0] != STDIN_FILENO) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  // The stub refuses unless it gets exactly one argument equal to "ltspice". It then echoes the
  // line it read before "done", so "leakdone" would show that the test's stdin reached it.
  StubWhich which("[ $# -eq 1 ] && [ \"$1\" = ltspice ] || exit 1; IFS= read -r x; printf '%sdone' \"$x\"");
  auto answer = find_in_search_path("ltspice");
  // The test's own stdin is restored, or left closed as it was found.
  if (saved_stdin >= 0) {
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
  } else {
    ::close(STDIN_FILENO);
  }
  EXPECT_EQ(answer, "done");
}

// The first present fixed candidate wins, and `which` is asked only when none is present. A hit
// logs a single info line saying where it was found; a miss logs nothing.
TEST(FindExecutables, FixedCandidatesInOrderThenWhich) {
  struct Case {
    const char* name;
    std::vector<std::string_view> present;  // below the fake root
    std::optional<std::string> which_ngspice;
    std::optional<std::string> expected;  // "@" stands for the fake root
    Lines lines;
  } cases[] = {
      {"first candidate wins",
       {"/opt/homebrew/bin/ngspice", "/usr/local/bin/ngspice"},
       "/w/ngspice",
       "@/opt/homebrew/bin/ngspice",
       {{"Found ngspice at: @/opt/homebrew/bin/ngspice", info}}},
      {"last candidate",
       {"/opt/local/bin/ngspice"},
       std::nullopt,
       "@/opt/local/bin/ngspice",
       {{"Found ngspice at: @/opt/local/bin/ngspice", info}}},
      {"through which", {}, "/w/bin/ngspice", "/w/bin/ngspice", {{"Found ngspice in PATH: /w/bin/ngspice", info}}},
      {"nowhere", {}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FakeTree tree;
    auto fill = [&](std::string s) {
      // Only the first "@" is replaced, which is enough because every expected string here holds
      // at most one.
      if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, tree.root().string());
      return s;
    };
    for (auto p : c.present) tree.file(p);
    // The first answer is for ltspice and the second for ngspice, as the ltspice answer in the
    // next test shows.
    StubWhich which(StubWhich::answering(std::nullopt, c.which_ngspice));
    LogCapture capture;
    auto found = find_ngspice(tree.root());
    EXPECT_EQ(found, c.expected ? std::optional(fill(*c.expected)) : std::nullopt) << c.name;
    Lines expected_lines;
    for (auto [text, level] : c.lines) expected_lines.emplace_back(fill(text), level);
    EXPECT_EQ(simulator_lines(capture), expected_lines) << c.name;
  }
}

TEST(FindExecutables, DanglingLinkIsNotAnExecutableAndLtspiceNeverLogs) {
  FakeTree tree;
  tree.folder("/opt/homebrew/bin");
  // A link whose target is missing does not count, so with no `which` answer for ngspice the
  // search fails.
  fs::create_symlink(tree.at("/nowhere"), tree.at("/opt/homebrew/bin/ngspice"));
  StubWhich which(StubWhich::answering("/w/ltspice", std::nullopt));
  LogCapture capture;
  EXPECT_EQ(find_ngspice(tree.root()), std::nullopt);
  EXPECT_EQ(find_ltspice(tree.root()), "/w/ltspice");
  tree.file(kLtspiceExecutable);
  // Once the fixed ltspice candidate exists it wins over `which`. No ltspice search, and no failed
  // ngspice search, logs anything.
  EXPECT_EQ(find_ltspice(tree.root()), tree.at(kLtspiceExecutable));
  EXPECT_TRUE(capture.records().empty());
}

TEST(WildcardPath, PicksTheGreatestFolderNameInByteOrder) {
  const std::string pattern = "/opt/homebrew/Cellar/ngspice/*/share/ngspice/scripts";
  struct Case {
    const char* name;
    std::vector<std::string_view> folders;  // version folders holding the suffix
    std::vector<std::string_view> bare;     // version folders without it
    std::vector<std::string_view> files;    // plain files among them
    std::optional<std::string_view> expected;
  } cases[] = {
      {"44.2 over 44", {"44", "44.2"}, {}, {}, "44.2"},
      {"9 over 45", {"45", "9"}, {}, {}, "9"},
      {"greatest lacks the suffix", {"44"}, {"45"}, {}, std::nullopt},
      {"files are not versions", {"44"}, {}, {"99"}, "44"},
      {"no versions", {}, {}, {}, std::nullopt},
  };
  // The wildcard picks the greatest name by byte comparison, so "9" beats "45" and "44.2" beats
  // "44". If that folder lacks the rest of the pattern there is no result, and smaller versions
  // are not tried. Plain files never count as versions.
  for (const auto& c : cases) {
    FakeTree tree;
    tree.folder("/opt/homebrew/Cellar/ngspice");
    for (auto v : c.folders) tree.folder("/opt/homebrew/Cellar/ngspice/" + std::string(v) + "/share/ngspice/scripts");
    for (auto v : c.bare) tree.folder("/opt/homebrew/Cellar/ngspice/" + std::string(v));
    for (auto v : c.files) tree.file("/opt/homebrew/Cellar/ngspice/" + std::string(v));
    auto p = expand_wildcard_path(pattern, tree.root());
    if (!c.expected) {
      EXPECT_FALSE(p) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_TRUE(
        same_path(*p, tree.at("/opt/homebrew/Cellar/ngspice/" + std::string(*c.expected) + "/share/ngspice/scripts")))
        << c.name << ": " << *p;
  }

  FakeTree tree;
  tree.folder("/v/1/s");
  tree.folder("/v/2");
  fs::create_symlink(tree.at("/v/1"), tree.at("/v/3"));  // a link to a folder is a version too
  // Doubled slashes are tolerated, and the link "3" is the greatest name, so the path goes through
  // it.
  EXPECT_EQ(expand_wildcard_path("/v//*//s", tree.root()), fs::path(tree.at("/v/3/s")));
  // A pattern with no wildcard, with two wildcards, or with a missing base all give nothing.
  for (const char* bad : {"/v/1/s", "/v/*/*", "/missing/*/s"})
    EXPECT_FALSE(expand_wildcard_path(bad, tree.root())) << bad;
}

// Fixed folders are checked first, then the home candidates, then a folder derived from the
// executable, which only has to exist. If none is found a warning is logged.
TEST(LtspiceLibraryDir, CandidatesThenTheExecutableThenAWarning) {
  const std::string app_lib = "/Applications/LTspice.app/Contents/Resources/lib";
  {
    FakeTree tree;
    tree.folder(app_lib);
    tree.folder("/home/Library/Application Support/LTspice/lib");
    StubWhich which("exit 1");
    LogCapture capture;
    EXPECT_EQ(find_ltspice_library_dir(tree.root()), fs::path(tree.at(app_lib)));
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Found LTspice library directory: " + tree.at(app_lib), info}}));
  }
  {
    // A file where the folder belongs; the home candidates follow.
    FakeTree tree;
    // A file at the first candidate is not a folder, so the search moves on to the home
    // candidates.
    tree.file(app_lib);
    std::string docs = tree.folder("/home/Documents/LTspiceXVII/lib");
    StubWhich which("exit 1");
    LogCapture capture;
    EXPECT_EQ(find_ltspice_library_dir(tree.root()), fs::path(docs));
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Found LTspice library directory: " + docs, info}}));
  }
  {
    // The same file is good enough for the fallback, which only has to exist.
    FakeTree tree;
    tree.file(app_lib);
    // With the executable present, its derived folder is the same app_lib path, and a plain file
    // there is enough.
    tree.file(kLtspiceExecutable);
    StubWhich which("exit 1");
    LogCapture capture;
    EXPECT_EQ(find_ltspice_library_dir(tree.root()), fs::path(tree.at(app_lib)));
    EXPECT_EQ(simulator_lines(capture),
              (Lines{{"Found LTspice library directory relative to exe: " + tree.at(app_lib), info}}));
  }
  {
    // Found only through which at .../usr/local/bin/ltspice.
    FakeTree tree;
    std::string lib = tree.folder("/usr/local/Resources/lib");
    // The grandparent of "<root>/usr/local/bin/ltspice" is "<root>/usr/local", so "Resources/lib"
    // is looked for there.
    StubWhich which(StubWhich::answering(tree.at("/usr/local/bin/ltspice"), std::nullopt));
    LogCapture capture;
    EXPECT_EQ(find_ltspice_library_dir(tree.root()), fs::path(lib));
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Found LTspice library directory relative to exe: " + lib, info}}));
  }
  {
    FakeTree tree;
    // "/ltspice" has no grandparent, so nothing can be derived and only the warning is logged.
    StubWhich which(StubWhich::answering("/ltspice", std::nullopt));  // no fallback from a single component
    LogCapture capture;
    EXPECT_EQ(find_ltspice_library_dir(tree.root()), std::nullopt);
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Could not find LTspice library directory", warn}}));
  }
}

TEST(NgspiceLibraryDir, FirstFolderFoundOrTheExecutablesScripts) {
  {
    FakeTree tree;
    // Bytewise, "9" is greater than "45", so that Cellar folder wins, and it comes before the home
    // candidate that also exists.
    tree.folder("/opt/homebrew/Cellar/ngspice/45/share/ngspice/scripts");
    std::string cellar = tree.folder("/opt/homebrew/Cellar/ngspice/9/share/ngspice/scripts");
    tree.folder("/home/ngspice/lib");
    StubWhich which("exit 1");
    LogCapture capture;
    auto p = find_ngspice_library_dir(tree.root());
    ASSERT_TRUE(p);
    EXPECT_TRUE(same_path(*p, cellar)) << *p;
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Found ngspice library directory: " + p->string(), info}}));
  }
  {
    // The greatest Cellar entry lacks the folder: on to the home candidates.
    FakeTree tree;
    // The greatest entry, "44.2", lacks scripts, so the Cellar gives nothing and
    // "~/.ngspice/models" is used.
    tree.folder("/opt/homebrew/Cellar/ngspice/44/share/ngspice/scripts");
    tree.folder("/opt/homebrew/Cellar/ngspice/44.2");
    std::string models = tree.folder("/home/.ngspice/models");
    StubWhich which("exit 1");
    EXPECT_EQ(find_ngspice_library_dir(tree.root()), fs::path(models));
  }
  {
    // A regular file at candidate 1 with ngspice beside it: the fallback returns it.
    FakeTree tree;
    // The executable at the first candidate is logged when found. Its derived
    // "share/ngspice/scripts" is accepted even though it is a plain file.
    std::string exe = tree.file("/opt/homebrew/bin/ngspice");
    std::string scripts = tree.file("/opt/homebrew/share/ngspice/scripts");
    StubWhich which("exit 1");
    LogCapture capture;
    EXPECT_EQ(find_ngspice_library_dir(tree.root()), fs::path(scripts));
    EXPECT_EQ(simulator_lines(capture), (Lines{{"Found ngspice at: " + exe, info},
                                               {"Found ngspice library directory relative to exe: " + scripts, info}}));
  }
  {
    // How a Debian install is found: /usr/bin/ngspice gives /usr/share/ngspice/scripts.
    FakeTree tree;
    std::string scripts = tree.folder("/usr/share/ngspice/scripts");
    // "<root>/usr/bin/ngspice" leads to "<root>/usr/share/ngspice/scripts" through the grandparent
    // "<root>/usr".
    StubWhich which(StubWhich::answering(std::nullopt, tree.at("/usr/bin/ngspice")));
    EXPECT_EQ(find_ngspice_library_dir(tree.root()), fs::path(scripts));
  }
  {
    FakeTree tree;
    // The `which` answer is logged as found, but "/ngspice" has no grandparent to derive from, so
    // the warning follows.
    StubWhich which(StubWhich::answering(std::nullopt, "/ngspice"));
    LogCapture capture;
    EXPECT_EQ(find_ngspice_library_dir(tree.root()), std::nullopt);
    EXPECT_EQ(simulator_lines(capture),
              (Lines{{"Found ngspice in PATH: /ngspice", info}, {"Could not find ngspice library directory", warn}}));
  }
}

TEST(NgspiceLibraryDirs, EveryFolderInOrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string_view> folders;
    std::vector<std::string_view> files;
    std::vector<std::string_view> expected;
    bool exe_line;
  } cases[] = {
      {"homebrew scripts and lib, derived ones equal them",
       {"/opt/homebrew/share/ngspice/scripts", "/opt/homebrew/share/ngspice/lib"},
       {"/opt/homebrew/bin/ngspice"},
       {"/opt/homebrew/share/ngspice/scripts", "/opt/homebrew/share/ngspice/lib"},
       true},
      {"a Cellar folder is listed between them",
       {"/opt/homebrew/share/ngspice/scripts", "/opt/homebrew/share/ngspice/lib",
        "/opt/homebrew/Cellar/ngspice/45/share/ngspice/scripts"},
       {"/opt/homebrew/bin/ngspice"},
       {"/opt/homebrew/share/ngspice/scripts", "/opt/homebrew/Cellar/ngspice/45/share/ngspice/scripts",
        "/opt/homebrew/share/ngspice/lib"},
       true},
      {"a file at candidate 1 comes after the folders",
       {"/home/ngspice/lib", "/usr/local/share/ngspice/lib"},
       {"/opt/homebrew/bin/ngspice", "/opt/homebrew/share/ngspice/scripts"},
       {"/home/ngspice/lib", "/usr/local/share/ngspice/lib", "/opt/homebrew/share/ngspice/scripts"},
       true},
      {"home candidates in order",
       {"/home/Documents/ngspice/models", "/home/ngspice/models", "/home/.ngspice/lib"},
       {},
       {"/home/ngspice/models", "/home/.ngspice/lib", "/home/Documents/ngspice/models"},
       false},
      {"nothing", {}, {}, {}, false},
  };
  // Every existing candidate folder is listed in candidate order. Folders derived from an
  // executable found at a fixed candidate are added after them, and any already listed are
  // dropped. A count line closes the log even when nothing is found.
  for (const auto& c : cases) {
    FakeTree tree;
    for (auto f : c.folders) tree.folder(f);
    for (auto f : c.files) tree.file(f);
    StubWhich which("exit 1");
    LogCapture capture;
    auto dirs = find_ngspice_library_dirs(tree.root());
    ASSERT_EQ(dirs.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_TRUE(same_path(dirs[i], tree.at(c.expected[i]))) << c.name << ": " << dirs[i];
    }
    Lines lines;
    // Only cases where an ngspice executable is present log where it was found.
    if (c.exe_line) lines.emplace_back("Found ngspice at: " + tree.at("/opt/homebrew/bin/ngspice"), info);
    lines.emplace_back("Found " + std::to_string(c.expected.size()) + " ngspice library directories", info);
    EXPECT_EQ(simulator_lines(capture), lines) << c.name;
  }

  // Both derived folders of an executable found through which, in order.
  FakeTree tree;
  std::string lib = tree.folder("/w/share/ngspice/lib");
  std::string scripts = tree.folder("/w/share/ngspice/scripts");
  StubWhich which(StubWhich::answering(std::nullopt, tree.at("/w/bin/ngspice")));
  // Scripts comes before lib even though lib was created first, so the order comes from the search
  // and not from creation.
  EXPECT_EQ(find_ngspice_library_dirs(tree.root()), (std::vector<fs::path>{scripts, lib}));
}

// The real machine: Debian's ngspice package.
TEST(RealMachine, DebianNgspiceIsFoundThroughWhich) {
  if (!path_exists("/usr/bin/ngspice") || !is_folder("/usr/share/ngspice/scripts")) {
    GTEST_SKIP() << "Debian's ngspice is not installed";
  }
  // Any fixed candidate would be found before `which`, so its presence would hide the route under
  // test.
  for (auto c : kNgspiceExecutables) {
    if (path_exists(fs::path(c))) GTEST_SKIP() << "another ngspice is installed at " << c;
  }
  LogCapture capture;
  EXPECT_EQ(find_ngspice(), "/usr/bin/ngspice");
  EXPECT_TRUE(capture.contains(kSim, info, "Found ngspice in PATH: /usr/bin/ngspice"));
  // An existing library candidate would be chosen before the folder derived from /usr/bin/ngspice,
  // so its presence skips the test.
  for (auto c : kNgspiceLibraryDirs) {
    // Candidates starting with "~/" are expanded with the real HOME before they are checked.
    auto p = c.starts_with("~/") ? expand_home_path(c) : std::optional(fs::path(c));
    if (p && is_folder(*p)) GTEST_SKIP() << "an ngspice library folder is present at " << *p;
  }
  EXPECT_EQ(find_ngspice_library_dir(), fs::path("/usr/share/ngspice/scripts"));
}

}  // namespace
}  // namespace sorvane
