#include "simulator/ngspice/data_files.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

#include "core/text.hpp"
#include "simulator/ngspice/input.hpp"
#include "simulator/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Far more than any card of these models needs; a longer line or card is
// read only this far.
constexpr std::size_t kKeep = 64 * 1024;

constexpr std::array<std::string_view, 5> kModels = {"filesource", "table2d", "table3d", "d_source", "d_state"};
constexpr std::array<std::string_view, 3> kParameters = {"file", "input_file", "state_file"};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space_or_tab(s[i])) ++i;
  return i;
}

// The next word of a card: up to a blank or "(".
std::string_view next_token(std::string_view s, std::size_t& i) {
  i = skip_blanks(s, i);
  const std::size_t start = i;
  while (i < s.size() && !is_space_or_tab(s[i]) && s[i] != '(') ++i;
  return s.substr(start, i - start);
}

// A text may name many files: each name is looked up in `seen`, not in `names`.
void add_unique(std::vector<std::string>& names, std::unordered_set<std::string>& seen, std::string name) {
  if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
}

// The names a card (the text after ".model") gives its data parameters.
void read_card(std::string_view card, std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
  std::size_t i = 0;
  next_token(card, i);  // the model's name
  const std::string type = ascii_lower(next_token(card, i));
  if (std::find(kModels.begin(), kModels.end(), type) == kModels.end()) return;
  while (i < card.size()) {
    if (!is_word_char(card[i]) || (i > 0 && is_word_char(card[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < card.size() && is_word_char(card[i])) ++i;
    const std::string word = ascii_lower(card.substr(start, i - start));
    std::size_t j = skip_blanks(card, i);
    if (j >= card.size() || card[j] != '=') continue;
    j = skip_blanks(card, j + 1);
    if (j >= card.size() || card[j] != '"') continue;
    const std::size_t end = std::min(card.find('"', j + 1), card.size());
    if (std::find(kParameters.begin(), kParameters.end(), word) != kParameters.end()) {
      add_unique(names, seen, ascii_lower(card.substr(j + 1, end - j - 1)));
    }
    i = end + 1;
  }
}

}  // namespace

void DataFileNames::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      end_line();
    } else if (c == '\r' || dropping_) {
      // ngspice drops every carriage return; after a NUL the line is over
    } else if (c == '\0') {
      dropping_ = true;
    } else if (line_.size() < kKeep) {
      line_ += c;
    }
  }
}

void DataFileNames::finish() {
  if (!line_.empty()) end_line();
  end_card();
}

bool DataFileNames::has_relative() const {
  return std::any_of(names_.begin(), names_.end(), [](const std::string& n) { return !n.starts_with('/'); });
}

void DataFileNames::end_line() {
  std::string_view line = line_;
  line.remove_prefix(std::min(skip_blanks(line, 0), line.size()));
  if (line.empty() || line.front() == '*') {
    // comments and blank lines do not end a card
  } else if (line.front() == '+') {
    if (in_card_ && card_.size() < kKeep) {
      card_ += ' ';
      card_.append(line.substr(1, kKeep - card_.size()));
    }
  } else {
    end_card();
    if (starts_with_ascii_nocase(line, ".model") && (line.size() == 6 || is_space_or_tab(line[6]))) {
      in_card_ = true;
      card_ = line.substr(6);
    }
  }
  line_.clear();
  dropping_ = false;
}

void DataFileNames::end_card() {
  if (in_card_) read_card(card_, names_, seen_);
  in_card_ = false;
  card_.clear();
}

std::vector<std::string> data_file_names(std::string_view text) {
  DataFileNames names;
  names.feed(text);
  names.finish();
  return names.names();
}

std::vector<fs::path> data_file_candidates(std::string_view name, const fs::path& netlist_folder,
                                           const fs::path& working_folder) {
  if (name.starts_with('/')) return {fs::path(name)};
  std::vector<fs::path> out = {join_path(netlist_folder, name)};
  const char* input_dir = std::getenv("NGSPICE_INPUT_DIR");
  if (input_dir && *input_dir) out.push_back(join_path(input_dir, name));
  out.push_back(join_path(working_folder, name));
  return out;
}

}  // namespace sorvane
