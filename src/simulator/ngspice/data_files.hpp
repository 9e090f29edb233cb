#pragma once
// The data files that XSPICE code models read while the circuit runs:
// `filesource` and the `table2d` and `table3d` models (file=), `d_source`
// (input_file=) and `d_state` (state_file=), named in their model cards.
// They are read as numbers and states, never as commands, so they need no
// check; a confined ngspice may read exactly the files found here.
//
// As ngspice 39 reads them: the name is the double-quoted value, lower-cased
// (ASCII) with the rest of the card; "=" may have blanks around it; a card
// goes on over "+" lines, with comment and blank lines between.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sorvane {

// Collects the names from text fed in pieces (a netlist, an included file).
class DataFileNames {
 public:
  void feed(std::string_view bytes);
  // Ends the text: a card on its last line counts. The names stay for the
  // next text.
  void finish();
  const std::vector<std::string>& names() const { return names_; }
  // Some name is relative: where it is found depends on ngspice's working folder.
  bool has_relative() const;

 private:
  void end_line();
  void end_card();

  std::string line_;
  bool dropping_ = false;  // after a NUL, the rest of the line is not read
  std::string card_;       // the model card being read, or empty
  bool in_card_ = false;
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;  // names_, to keep each name once
};

std::vector<std::string> data_file_names(std::string_view text);

// Where ngspice looks for a data file, in order: an absolute name as it is;
// a relative one beside the netlist, then beneath NGSPICE_INPUT_DIR when that
// is set, then from its working folder. It reads the first it can open.
std::vector<std::filesystem::path> data_file_candidates(std::string_view name,
                                                        const std::filesystem::path& netlist_folder,
                                                        const std::filesystem::path& working_folder);

}  // namespace sorvane
