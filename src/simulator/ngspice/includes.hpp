#pragma once
// ngspice runs control commands from any file a netlist pulls in, so the
// files named by include lines are found as ngspice finds them and checked
// like the netlist itself.
//
// ngspice looks for a path beginning "~/" in the home folder (HOME as it
// stands; unset, nothing is found), takes an absolute path as it is, and
// tries a relative one as written (from its working folder), then beneath
// each folder of its `sourcepath` in order, then in a last folder: for
// ".include", the folder of the file that names it (for a library itself, the
// folder of its real file, symbolic links followed); for ".lib", the real
// folder of the library that holds the line or pulled its file in, or the
// netlist's own folder outside any library. It reads the first of these it
// can open. Its start-up files (spinit, ~/.spiceinit)
// may set the sourcepath and change the working folder, so only ngspice
// itself can say where a relative include is found.
//
// A library, and every file it includes, is read with its continuation
// lines ("+" lines, and lines after one that ends in "\\") joined to the
// line they continue, each stripped of its comment first, before its ".lib"
// lines are followed; the netlist and the files it includes directly are not.
// A relative path is opened from the folder it is relative to, never through
// a longer absolute form.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "simulator/ngspice/input.hpp"

namespace sorvane {

struct IncludeRefusal {
  enum class Reason {
    control_lines,       // the file holds a control line
    not_a_regular_file,  // a folder, device, FIFO, socket or a file longer than it says
    unreadable,          // there, but could not be opened or read (`error` says why)
    continued_across,    // a library line continues into or out of the file
  };
  Reason reason;
  std::filesystem::path file;  // as ngspice would name it
  std::error_code error = {};
};

// Where ngspice looks for relative includes once its start-up files ran.
struct IncludeSearch {
  std::string working_folder;  // empty: the agent's own
  std::vector<std::string> sourcepath;
};

// One check of the files a netlist includes, at any depth, each file once.
// The netlist's own file lies in `netlist_folder`. Until the search is
// known, a relative include is checked where the agent can see it, as
// written and beside the file that names it (so a refusal needs no search),
// and waits for the search to be placed exactly. The netlist's lines are
// read as the check goes, so the netlist must outlive run() and run_with().
class IncludeCheck {
 public:
  IncludeCheck(std::string_view netlist, std::filesystem::path netlist_folder,
               std::optional<IncludeSearch> search = std::nullopt);

  // Follows every include that can be placed; the first refusal.
  std::optional<IncludeRefusal> run();
  // True when, after run(), some include waits for the search.
  bool needs_search() const { return netlist_waits_ || !waiting_.empty(); }
  // Places the waiting includes and follows them.
  std::optional<IncludeRefusal> run_with(IncludeSearch search);

  // Called once for each file the check read and found clean, with the
  // descriptor it read through still open: what is granted to ngspice is
  // that very file, not whatever its name may point to later.
  using FileRead = std::function<void(int fd, const std::filesystem::path& file)>;
  void on_file_read(FileRead f) { on_file_read_ = std::move(f); }

 private:
  // An open folder, and its name as ngspice would write it.
  struct Folder {
    int fd = -1;
    std::string name;
    Folder(int f, std::string n) : fd(f), name(std::move(n)) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
  };
  using FolderRef = std::shared_ptr<const Folder>;
  // What a file is read as, which decides where its includes are looked for.
  struct Context {
    FolderRef from;      // folder of the file: its ".include" lines start there
    FolderRef lib_base;  // where its ".lib" lines end their search
    bool in_library = false;
  };
  struct Pending {
    std::string path;  // as the include line names it
    bool library = false;
    Context context;  // of the file that names it
    bool in_netlist = false;
  };
  struct Candidate {
    const FolderRef& folder;
    std::string path;  // from `folder`
    std::string name;  // as ngspice would name it
  };
  // The file, what it is read as, and the folders its includes start from.
  using Key = std::tuple<dev_t, ino_t, dev_t, ino_t, dev_t, ino_t, bool>;

  // Opens `path` as a folder from `base` (an empty path is `base` itself); an
  // error number, or 0.
  static int open_folder(const FolderRef& base, std::string_view path, std::string name, FolderRef& out);
  bool next_netlist_include();
  std::optional<IncludeRefusal> follow();
  std::optional<IncludeRefusal> place(const Pending& item);
  std::optional<IncludeRefusal> try_candidate(const Pending& item, const Candidate& candidate, bool& placed);
  std::optional<IncludeRefusal> use_search(IncludeSearch search);
  std::optional<IncludeRefusal> context_of(const Pending& item, const Candidate& candidate, Context& out);
  std::string from_working_folder(std::string path) const;

  std::optional<IncludeRefusal> unopened_;  // the netlist's folder
  std::optional<IncludeSearch> search_;
  FolderRef here_;     // the agent's own working folder
  FolderRef working_;  // ngspice's, once the search is known
  std::string_view netlist_;
  std::size_t netlist_at_ = 0;  // where its next line starts
  Context top_;                 // of the netlist's own lines
  // The netlist's include lines taken, as they stand in it: a netlist that
  // names one file a million times costs one look for it.
  std::unordered_set<std::string_view> netlist_taken_;
  bool netlist_waits_ = false;  // one of its lines waits for the search
  std::vector<Pending> stack_;
  std::vector<Pending> waiting_;  // from included files
  std::set<Key> seen_;
  FileRead on_file_read_;
};

// The check with a known search (by default: the agent's working folder and
// no sourcepath).
std::optional<IncludeRefusal> included_control_block(std::string_view netlist,
                                                     const std::filesystem::path& netlist_folder,
                                                     IncludeSearch search = {});

// A netlist that makes ngspice report its search, and the reading of that
// report from ngspice's standard output; nothing when the report is missing,
// names no working folder, or shows a sourcepath that is not a plain list.
std::string search_query_netlist();
std::optional<IncludeSearch> search_from_report(std::string_view output);

}  // namespace sorvane
