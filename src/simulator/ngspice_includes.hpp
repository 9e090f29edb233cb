#pragma once
// ngspice runs control commands from any file a netlist pulls in, so the
// files named by include lines are found as ngspice finds them and checked
// like the netlist itself.
//
// ngspice looks for a path beginning "~/" in the home folder (HOME as it
// stands; unset, nothing is found), takes an absolute path as it is, and
// tries a relative one as written (from its working folder), then beneath
// each folder of its `sourcepath` in order, then beside the file that names
// it. It reads the first of these it can open. Its start-up files (spinit,
// ~/.spiceinit) may set the sourcepath and change the working folder, so
// only ngspice itself can say where a relative include is found.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "simulator/ngspice_input.hpp"

namespace sorvane {

struct IncludeRefusal {
  enum class Reason {
    control_lines,       // the file holds a control line
    not_a_regular_file,  // a folder, device, FIFO, socket or a file longer than it says
  };
  Reason reason;
  std::filesystem::path file;  // as ngspice would name it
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
// and waits for the search to be placed exactly.
class IncludeCheck {
 public:
  IncludeCheck(std::string_view netlist, std::filesystem::path netlist_folder,
               std::optional<IncludeSearch> search = std::nullopt);

  // Follows every include that can be placed; the first refusal.
  std::optional<IncludeRefusal> run();
  // True when, after run(), some include waits for the search.
  bool needs_search() const { return !waiting_.empty(); }
  // Places the waiting includes and follows them.
  std::optional<IncludeRefusal> run_with(IncludeSearch search);

  // Called once for each file the check read and found clean, with the
  // descriptor it read through still open: what is granted to ngspice is
  // that very file, not whatever its name may point to later.
  using FileRead = std::function<void(int fd, const std::filesystem::path& file)>;
  void on_file_read(FileRead f) { on_file_read_ = std::move(f); }

 private:
  struct Pending {
    std::string path;            // as the include line names it
    std::filesystem::path from;  // folder of the file that names it
  };
  using Key = std::tuple<dev_t, ino_t, dev_t, ino_t>;  // the file, and the folder its own includes start from

  std::optional<IncludeRefusal> follow();
  std::optional<IncludeRefusal> place(const Pending& item);
  std::optional<IncludeRefusal> try_candidate(const std::filesystem::path& candidate, bool& placed);
  std::string from_working_folder(std::string path) const;

  std::optional<IncludeSearch> search_;
  std::vector<Pending> stack_;
  std::vector<Pending> waiting_;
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
