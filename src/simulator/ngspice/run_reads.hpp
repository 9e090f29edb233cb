#pragma once
// What an ngspice run lets its confined ngspice read besides what every start
// needs (see child/confinement.hpp): each file the include check read, as that very
// file, and the data files that the models in the netlist and in those files
// name (see data_files.hpp); and what the run adds to its failure
// text when ngspice could not read a file.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "simulator/child/confinement.hpp"
#include "simulator/ngspice/data_files.hpp"
#include "simulator/ngspice/includes.hpp"
#include "simulator/ngspice/output.hpp"

namespace sorvane {

class RunReads {
 public:
  // Made ready before the include check, so that each file is let through as
  // the check reads it; unconfined as the confinement mode says (then every
  // call below does nothing). A confinement that cannot be made ready is an
  // error with the system's text.
  static Result<RunReads> prepare(const std::string& executable, const std::filesystem::path& run_folder);

  // The netlist's own model cards.
  void netlist(std::string_view text);
  // For IncludeCheck::on_file_read.
  void included(int fd, const std::filesystem::path& file);
  // A data file is named by a relative path: where it is found depends on
  // ngspice's working folder.
  bool needs_search() const { return names_.has_relative(); }
  // After the check: each data file is let read where ngspice will open it.
  void find_data_files(const std::filesystem::path& netlist_folder, const std::optional<IncludeSearch>& search);
  // The first failure to let a file through.
  const std::error_code& error() const { return error_; }

  // None when ngspice runs unconfined.
  std::shared_ptr<const PreparedConfinement> confinement() const { return confinement_; }

  // For a run whose output holds error lines: when it shows that ngspice
  // could not read a file, the line naming an included file that changed
  // after the check, and the hint on what ngspice may read. The netlist is
  // read back from `netlist_file` for that.
  void explain(const WordSeen& saw, const std::filesystem::path& netlist_file,
               const std::filesystem::path& netlist_folder, const std::optional<IncludeSearch>& search,
               std::vector<std::string>& errors, std::vector<std::string>& hints) const;

 private:
  using FileId = std::pair<dev_t, ino_t>;

  explicit RunReads(std::shared_ptr<PreparedConfinement> confinement) : confinement_(std::move(confinement)) {}
  std::optional<std::filesystem::path> changed_include(std::string_view netlist_text,
                                                       const std::filesystem::path& netlist_folder,
                                                       const std::optional<IncludeSearch>& search) const;

  std::shared_ptr<PreparedConfinement> confinement_;
  DataFileNames names_;
  std::set<FileId> granted_;  // the files the check read
  std::error_code error_;
};

}  // namespace sorvane
