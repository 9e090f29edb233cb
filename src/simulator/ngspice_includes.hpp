#pragma once
// ngspice runs control commands from any file a netlist pulls in, so the
// files named by include lines are found as ngspice finds them and checked
// like the netlist itself.
//
// ngspice looks for a path beginning "~/" in the home folder (HOME as it
// stands; unset, nothing is found), takes an absolute path as it is, and
// tries a relative one as written (from the current folder), then beneath
// each folder of its `sourcepath` in order, then beside the file that names
// it. It reads the first of these it can open.

#include <sys/types.h>

#include <filesystem>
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

// One check of the files a netlist includes, at any depth, each file once.
// The netlist's own file lies in `netlist_folder`. Where a relative include
// is not found as written, its place depends on ngspice's sourcepath: until
// that is known, the file beside the including one is checked in its stead
// (so a refusal needs no sourcepath), and the include waits for the
// sourcepath.
class IncludeCheck {
 public:
  IncludeCheck(std::string_view netlist, std::filesystem::path netlist_folder,
               std::optional<std::vector<std::string>> sourcepath = std::nullopt);

  // Follows every include that can be placed; the first refusal.
  std::optional<IncludeRefusal> run();
  // True when, after run(), some include waits for the sourcepath.
  bool needs_sourcepath() const { return !waiting_.empty(); }
  // Places the waiting includes and follows them.
  std::optional<IncludeRefusal> run_with(std::vector<std::string> sourcepath);

 private:
  struct Pending {
    std::string path;            // as the include line names it
    std::filesystem::path from;  // folder of the file that names it
  };
  using Key = std::tuple<dev_t, ino_t, dev_t, ino_t>;  // the file, and the folder its own includes start from

  std::optional<IncludeRefusal> follow();
  std::optional<IncludeRefusal> place(const Pending& item);
  std::optional<IncludeRefusal> try_candidate(const std::filesystem::path& candidate, bool& placed);

  std::optional<std::vector<std::string>> sourcepath_;
  std::vector<Pending> stack_;
  std::vector<Pending> waiting_;
  std::set<Key> seen_;
};

// The check with a known sourcepath (no sourcepath: none at all).
std::optional<IncludeRefusal> included_control_block(std::string_view netlist,
                                                     const std::filesystem::path& netlist_folder,
                                                     std::vector<std::string> sourcepath = {});

// A netlist that makes ngspice report its sourcepath, and the reading of
// that report from ngspice's standard output: the folders in order, or
// nothing when the report is missing or its shape is not a plain list.
std::string sourcepath_query_netlist();
std::optional<std::vector<std::string>> sourcepath_from_report(std::string_view output);

}  // namespace sorvane
