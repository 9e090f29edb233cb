#include "simulator/ngspice/output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_set>

#include "core/text.hpp"
#include "simulator/netlist_text.hpp"
#include "simulator/run_files.hpp"

namespace sorvane {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ngspice echoes the netlist's first line as "Circuit: <title>"; the title is
// the page's own text, never an error of the run.
bool is_title_echo(std::string_view line) { return line.starts_with("Circuit: ") || trim_unicode(line) == "Circuit:"; }

// A code model that could not open its data file says so without the word
// "error", and the circuit would run on without the data.
constexpr std::string_view kCannotOpenFile = "cannot open file";

struct Hint {
  std::vector<std::string_view> triggers;  // any of them
  std::vector<std::string_view> also;      // and, when there are any, one of these
  std::vector<std::string_view> lines;
};

const std::vector<Hint>& hint_table() {
  static const std::vector<Hint> kHints = {
      {{"pwl"},
       {"resistor", "unknown parameter"},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Resistors cannot use PWL (Piece-Wise Linear). PWL is only for voltage/current "
        "sources.",
        "Alternatives for variable resistance:", "  \xE2\x80\xA2 Use a fixed resistor: Rload node1 node2 10k",
        "  \xE2\x80\xA2 Use a behavioral current source: Gload node1 node2 cur='V(node1)/R_value'",
        "  \xE2\x80\xA2 Use ngspice behavioral resistor: Rload node1 node2 r='table(time, 0, 10, 1, 20)'"}},
      {{"floating", "no dc path to ground"},
       {},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Floating node detected - every node needs a DC path to ground.",
        "Solutions:", "  \xE2\x80\xA2 Add a high-value resistor to ground: Rbias floating_node 0 1G",
        "  \xE2\x80\xA2 Check that all components are properly connected"}},
      {{"voltage source loop", "voltage loop"},
       {},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Voltage sources in parallel create an invalid circuit.",
        "Solutions:", "  \xE2\x80\xA2 Add a small series resistance between voltage sources",
        "  \xE2\x80\xA2 Remove one of the parallel voltage sources"}},
      {{"inductor loop", "current source cutset"},
       {},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Current sources in series or inductors in loops need damping.",
        "Solutions:", "  \xE2\x80\xA2 Add a parallel resistor across inductors",
        "  \xE2\x80\xA2 Ensure current sources have parallel paths"}},
      {{"missing .end", "no .end"}, {}, {"\xF0\x9F\x92\xA1 Sorvane Tip: Every netlist must end with .end directive."}},
      {{"unknown device", "unknown model", "model not found"},
       {},
       {"\xF0\x9F\x92\xA1 Sorvane Tip: Make sure to include the model library with .include or .lib directive.",
        "Example: .include standard.lib"}},
  };
  return kHints;
}

// The hint lines, given which trigger words the lower-cased output holds.
std::vector<std::string> hint_lines(const WordSeen& holds_word) {
  std::vector<std::string> hints;
  for (const auto& hint : hint_table()) {
    auto any = [&](const std::vector<std::string_view>& words) {
      return std::any_of(words.begin(), words.end(), holds_word);
    };
    if (any(hint.triggers) && (hint.also.empty() || any(hint.also))) {
      hints.insert(hints.end(), hint.lines.begin(), hint.lines.end());
    }
  }
  return hints;
}

// ---- The same rules, as the output streams in.

// The words looked for in each lower-cased line: first those the error rules
// ask of a line, then the hints' trigger words.
enum LineWord : unsigned { kNote, kWarning, kZeroError, kError, kCannotOpen, kLine, kColon, kHintWords };

const std::vector<std::string_view>& scan_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w = {"note:", "warning:", "0 error", "error", kCannotOpenFile, "line", ":"};
    auto add = [&](std::string_view word) {
      if (std::find(w.begin(), w.end(), word) == w.end()) w.push_back(word);
    };
    for (const auto& hint : hint_table()) {
      for (const auto* list : {&hint.triggers, &hint.also}) {
        for (auto word : *list) add(word);
      }
    }
    for (auto word : kReadRefusedWords) add(word);
    add(kIncludeNotFoundWords);
    if (w.size() > 32) std::abort();  // one bit each
    return w;
  }();
  return words;
}

constexpr std::uint32_t bit(std::size_t word) { return std::uint32_t{1} << word; }

std::size_t longest_word() {
  static const std::size_t n = [] {
    std::size_t longest = 0;
    for (auto w : scan_words()) longest = std::max(longest, w.size());
    return longest;
  }();
  return n;
}

// A polynomial hash modulo 2^61 - 1, so the hash of a text is known from the
// hashes of its parts: blanks inside a line count, those at its end do not,
// and which they are is known only later.
class TextHash {
 public:
  void add(unsigned char c) {
    hash_ = add_mod(mul_mod(hash_, kBase), std::uint64_t{c} + 1);
    ++size_;
  }
  void add(const TextHash& tail) {
    hash_ = add_mod(mul_mod(hash_, power(tail.size_)), tail.hash_);
    size_ += tail.size_;
  }
  std::size_t size() const { return size_; }
  // With the size, so texts of different lengths never meet.
  std::uint64_t key() const { return (hash_ ^ (static_cast<std::uint64_t>(size_) << 61)) * 0x9E3779B97F4A7C15u; }

 private:
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  static constexpr std::uint64_t kBase = 0x1d3f84a5b7c29e61u % kMod;
  static std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s >= kMod ? s - kMod : s;
  }
  static std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return add_mod(static_cast<std::uint64_t>(p & kMod), static_cast<std::uint64_t>(p >> 61));
  }
  static std::uint64_t power(std::size_t n) {
    std::uint64_t result = 1, base = kBase;
    for (; n > 0; n >>= 1) {
      if (n & 1) result = mul_mod(result, base);
      base = mul_mod(base, base);
    }
    return result;
  }
  std::uint64_t hash_ = 0;
  std::size_t size_ = 0;
};

// One error text: its key and size, and as much of its start as was worth
// keeping.
struct Entry {
  std::uint64_t key = 0;
  std::size_t size = 0;
  std::string text;
};

// What the rules ask of one line of the combined output.
struct LineFacts {
  bool title_echo = false;
  std::uint32_t words = 0;
  bool numeric = false;
  bool indented = false;  // its first character a space or a tab
  Entry trimmed;
  bool has(LineWord w) const { return (words & bit(w)) != 0; }
};

// The rules of ngspice_error_lines for line `cur`, between its neighbours.
template <class Emit>
void apply_rules(const LineFacts* prev, const LineFacts& cur, const LineFacts* next, Emit&& emit) {
  if (cur.title_echo || cur.has(kNote) || cur.has(kWarning) || cur.has(kZeroError)) return;
  if (cur.has(kError) || cur.has(kCannotOpen)) {
    if (prev && !prev->title_echo && prev->has(kLine) && prev->numeric) emit(prev->trimmed);
    emit(cur.trimmed);
    if (next && next->indented) emit(next->trimmed);
  } else if (cur.has(kLine) && cur.has(kColon) && cur.numeric) {
    emit(cur.trimmed);
  }
}

// The facts of one line, read from its bytes as they come (no "\n"), decoded
// as utf8_lossy decodes the whole stream: a line ends at an ASCII byte, and
// no malformed sequence reaches past one.
class LineFactsReader {
 public:
  explicit LineFactsReader(std::uint32_t* seen) : seen_(seen) {}

  // A new line, keeping the first `keep` bytes of its trimmed text.
  void start(std::size_t keep) { keep_ = std::max<std::size_t>(keep, kTitleSize); }

  void put(std::string_view raw) {
    if (raw.empty()) return;
    raw_size_ += raw.size();
    std::string joined;
    if (!hold_.empty()) {
      joined = std::move(hold_);
      joined.append(raw);
      raw = joined;
      hold_.clear();
    }
    const std::size_t whole = whole_characters(raw);
    hold_.assign(raw.substr(whole));
    raw = raw.substr(0, whole);
    if (raw.empty()) return;
    if (is_valid_utf8(raw)) {
      decoded(raw);
    } else {
      decoded(utf8_lossy(raw));
    }
  }

  std::size_t raw_size() const { return raw_size_; }

  LineFacts finish() {
    if (!hold_.empty()) decoded(utf8_lossy(hold_));
    LineFacts facts;
    facts.indented = !start_.empty() && (start_[0] == ' ' || start_[0] == '\t');
    kept_.resize(std::min(kept_.size(), text_.size()));
    facts.title_echo = std::string_view(start_).starts_with("Circuit: ") || (text_.size() == 8 && kept_ == "Circuit:");
    facts.words = words_;
    facts.numeric = numeric_;
    facts.trimmed = Entry{text_.key(), text_.size(), std::move(kept_)};
    *seen_ |= words_;
    *this = LineFactsReader(seen_);
    return facts;
  }

 private:
  static constexpr std::size_t kTitleSize = 9;  // "Circuit: "

  // Up to where `raw` ends in whole characters: a sequence cut at its end
  // waits for the next bytes. Cutting before any byte that starts a
  // sequence decodes as the whole would.
  static std::size_t whole_characters(std::string_view raw) {
    const std::size_t n = raw.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
      const auto c = static_cast<unsigned char>(raw[n - back]);
      if (c < 0x80) return n;
      if (c >= 0xC0) {
        const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return back < needed ? n - back : n;
      }
    }
    return n;
  }

  // Whole characters of valid UTF-8.
  void decoded(std::string_view text) {
    if (start_.size() < kTitleSize) start_.append(text.substr(0, kTitleSize - start_.size()));
    if (!numeric_ && has_numeric_char(text)) numeric_ = true;
    find_words(to_lower_unicode(text));
    trim(text);
  }

  void find_words(std::string_view low) {
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(low);
      low = joined;
    }
    const auto& words = scan_words();
    for (std::size_t w = 0; w < words.size(); ++w) {
      // A hint word counts once in the whole output; the others in each line.
      const std::uint32_t known = w >= kHintWords ? words_ | *seen_ : words_;
      if ((known & bit(w)) == 0 && contains(low, words[w])) words_ |= bit(w);
    }
    const std::size_t keep = std::min(low.size(), longest_word() - 1);
    carry_.assign(low.substr(low.size() - keep));
  }

  // The text with white space trimmed from both ends: the blanks after the
  // last other character wait until another one comes.
  void trim(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t begin = i;
      char32_t cp = static_cast<unsigned char>(text[i]);
      if (cp < 0x80) {
        ++i;
      } else {
        cp = next_utf8_char(text, i);
      }
      const bool blank = is_unicode_whitespace(cp);
      if (!begun_ && blank) continue;
      begun_ = true;
      const std::string_view bytes = text.substr(begin, i - begin);
      if (blank) {
        for (char b : bytes) blanks_.add(static_cast<unsigned char>(b));
      } else {
        if (blanks_.size() > 0) {
          text_.add(blanks_);
          blanks_ = TextHash();
        }
        for (char b : bytes) text_.add(static_cast<unsigned char>(b));
      }
      if (kept_.size() < keep_) kept_.append(bytes.substr(0, keep_ - kept_.size()));
    }
  }

  std::uint32_t* seen_;  // hint words found in any line
  std::size_t keep_ = kTitleSize;
  std::size_t raw_size_ = 0;
  std::string hold_;   // a sequence cut at the end of the bytes so far
  std::string start_;  // the line's first decoded bytes
  std::string carry_;  // the end of the lower-cased text so far, for words cut in two
  std::uint32_t words_ = 0;
  bool numeric_ = false;
  bool begun_ = false;
  TextHash text_;     // the trimmed text up to its last non-blank character
  TextHash blanks_;   // the blanks after it
  std::string kept_;  // the trimmed text's first bytes, blanks after it included
};

// The different error texts of one stream, in order: the first texts whole
// (up to `text_limit` bytes joined), then, when `listed`, only their keys
// and sizes, else only their number and joined size.
class Distinct {
 public:
  Distinct(std::size_t text_limit, bool listed) : text_limit_(text_limit), listed_(listed) {}

  void add(const Entry& e) {
    any_ = true;
    if (keys_.contains(e.key)) return;
    const bool remembered = keys_.size() < kRememberedErrorTexts;
    if (remembered) keys_.insert(e.key);
    const bool text_wanted = joined_ < text_limit_;
    joined_ += (count_++ > 0 ? 1 : 0) + e.size;
    if (text_wanted || (remembered && listed_)) {
      items_.push_back({e.key, e.size, text_wanted ? e.text : std::string()});
    } else {
      unlisted_bytes_ += 1 + e.size;
      ++unlisted_;
    }
  }

  // How much of a coming text may still be shown.
  std::size_t room() const { return joined_ >= text_limit_ ? 0 : text_limit_ - joined_; }

  bool any() const { return any_; }
  bool holds(std::uint64_t key) const { return keys_.contains(key); }
  const std::vector<Entry>& items() const { return items_; }
  std::size_t unlisted_bytes() const { return unlisted_bytes_; }  // separators included
  std::size_t unlisted() const { return unlisted_; }

 private:
  std::size_t text_limit_;
  bool listed_;
  bool any_ = false;
  std::unordered_set<std::uint64_t> keys_;
  std::vector<Entry> items_;
  std::size_t joined_ = 0, count_ = 0;
  std::size_t unlisted_bytes_ = 0, unlisted_ = 0;
};

auto add_to(Distinct& d) {
  return [&d](const Entry& e) { d.add(e); };
}

// One stream's lines and error texts. Standard output's last line is judged
// only once standard error's first is known, and standard error's first only
// once standard output's last is known: both wait for the end.
class StreamScan {
 public:
  StreamScan(bool is_stderr, std::uint32_t* seen)
      : stderr_(is_stderr), reader_(seen), errors_(is_stderr ? 2 * kErrorTextLimit : kErrorTextLimit, is_stderr) {
    reader_.start(keep());
  }

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      // A "\r" goes with the "\n" right after it; one the bytes end with
      // waits to see what follows.
      if (pending_cr_ && nl != 0) reader_.put("\r");
      pending_cr_ = false;
      if (!piece.empty() && piece.back() == '\r') {
        piece.remove_suffix(1);
        pending_cr_ = nl == std::string_view::npos;
      }
      reader_.put(piece);
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }

  // Standard output always ends in a line (the "\n" before standard error
  // ends it); standard error's last text is a line when it is not empty.
  void end() {
    if (pending_cr_ && stderr_) reader_.put("\r");
    pending_cr_ = false;
    if (!stderr_ || reader_.raw_size() > 0) end_line();
    if (stderr_ && lines_ >= 2) apply_rules(prev_.get(), *cur_, nullptr, add_to(errors_));
  }

  const LineFacts* first() const { return first_.get(); }
  const LineFacts* second() const { return second_.get(); }
  const LineFacts* last() const { return cur_.get(); }
  const LineFacts* before_last() const { return prev_.get(); }
  Distinct& errors() { return errors_; }

 private:
  std::size_t keep() const { return std::min(errors_.room(), kErrorTextLimit); }

  void end_line() {
    auto next = std::make_shared<const LineFacts>(reader_.finish());
    reader_.start(keep());
    if (lines_ == 0 && stderr_) first_ = next;
    if (lines_ == 1 && stderr_) second_ = next;
    // Standard error's first line waits for standard output's last.
    if (lines_ > 0 && !(stderr_ && lines_ == 1)) apply_rules(prev_.get(), *cur_, next.get(), add_to(errors_));
    prev_ = std::move(cur_);
    cur_ = std::move(next);
    ++lines_;
  }

  bool stderr_;
  LineFactsReader reader_;
  Distinct errors_;
  bool pending_cr_ = false;
  std::size_t lines_ = 0;
  std::shared_ptr<const LineFacts> prev_, cur_, first_, second_;
};

// The start of the joined texts, as much as the failure text can show, and
// the joined size of all of them.
struct Joined {
  std::string head;
  std::size_t size = 0, count = 0;

  void take(std::size_t n, std::string_view text) {
    if (count++ > 0) {
      ++size;
      if (head.size() < kErrorTextLimit) head += '\n';
    }
    size += n;
    if (head.size() < kErrorTextLimit) head.append(text.substr(0, kErrorTextLimit - head.size()));
  }
};

}  // namespace

std::vector<std::string> ngspice_error_lines(std::string_view output) {
  auto lines = split_lines(output);
  std::vector<std::string> errors;
  std::unordered_set<std::string> listed;  // every text in `errors`
  auto append = [&](std::string text) {
    listed.insert(text);
    errors.push_back(std::move(text));
  };
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (is_title_echo(line)) continue;
    std::string low = to_lower_unicode(line);
    if (contains(low, "note:") || contains(low, "warning:") || contains(low, "0 error")) continue;
    if (contains(low, "error") || contains(low, kCannotOpenFile)) {
      if (k > 0) {
        std::string_view prev = lines[k - 1];
        if (!is_title_echo(prev) && contains(to_lower_unicode(prev), "line") && has_numeric_char(prev)) {
          std::string context = trimmed(prev);
          if (!listed.contains(context)) append(std::move(context));
        }
      }
      append(trimmed(line));
      if (k + 1 < lines.size()) {
        std::string_view next = lines[k + 1];
        if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) append(trimmed(next));
      }
    } else if (contains(low, "line") && contains(low, ":") && has_numeric_char(line)) {
      append(trimmed(line));
    }
  }
  return errors;
}

std::vector<std::string> ngspice_error_hints(std::string_view output) {
  const std::string low = to_lower_unicode(output);
  return hint_lines([&](std::string_view word) { return contains(low, word); });
}

std::optional<std::string> extract_ngspice_errors(std::string_view output, const FailureNotes& notes) {
  auto errors = ngspice_error_lines(output);
  if (errors.empty()) return std::nullopt;
  // Lower-cased once for the hints and the notes both.
  const std::string low = to_lower_unicode(output);
  const WordSeen saw = [&](std::string_view word) { return contains(low, word); };
  auto hints = hint_lines(saw);
  if (notes) notes(saw, errors, hints);
  // Later repeats go, the order stays.
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> kept;
  for (const auto& e : errors) {
    if (kept.insert(e).second) unique.push_back(e);
  }
  // A long text is cut in its error lines: the hints after them stay whole.
  const std::string tail = hints.empty() ? std::string() : "\n\n" + join_lines(hints);
  return capped_error_text(join_lines(unique), kErrorTextLimit - tail.size()) + tail;
}

struct NgspiceOutputScan::Impl {
  std::uint32_t seen = 0;  // hint words found anywhere
  StreamScan out{false, &seen};
  StreamScan err{true, &seen};
};

NgspiceOutputScan::NgspiceOutputScan() : impl_(std::make_unique<Impl>()) {}
NgspiceOutputScan::~NgspiceOutputScan() = default;

void NgspiceOutputScan::feed(OutputStream stream, std::string_view bytes) noexcept {
  if (!impl_) return;
  try {
    (stream == OutputStream::standard_output ? impl_->out : impl_->err).feed(bytes);
  } catch (...) {
    impl_.reset();  // out of memory: what it held goes
  }
}

OutputWatch NgspiceOutputScan::watch() {
  return [this](OutputStream stream, std::string_view bytes) { feed(stream, bytes); };
}

bool NgspiceOutputScan::complete() const { return impl_ != nullptr; }

std::optional<std::string> NgspiceOutputScan::failure(const FailureNotes& notes) {
  if (!impl_) return std::nullopt;  // see complete()
  Impl& s = *impl_;
  s.out.end();
  s.err.end();
  Distinct& out = s.out.errors();
  // The two lines where the streams meet, in the order of the combined output.
  apply_rules(s.out.before_last(), *s.out.last(), s.err.first(), add_to(out));
  std::vector<Entry> meeting;
  if (s.err.first()) {
    apply_rules(s.out.last(), *s.err.first(), s.err.second(), [&](const Entry& e) { meeting.push_back(e); });
  }
  Distinct& err = s.err.errors();
  if (!out.any() && meeting.empty() && !err.any()) return std::nullopt;

  Joined joined;
  for (const auto& item : out.items()) joined.take(item.size, item.text);
  joined.size += out.unlisted_bytes();
  joined.count += out.unlisted();
  std::unordered_set<std::uint64_t> met;
  for (const auto& e : meeting) {
    if (out.holds(e.key) || !met.insert(e.key).second) continue;
    joined.take(e.size, e.text);
  }
  for (const auto& item : err.items()) {
    if (out.holds(item.key) || met.contains(item.key)) continue;
    joined.take(item.size, item.text);
  }
  joined.size += err.unlisted_bytes();
  joined.count += err.unlisted();

  const WordSeen saw = [&](std::string_view word) {
    const auto& words = scan_words();
    const auto at = static_cast<std::size_t>(std::find(words.begin(), words.end(), word) - words.begin());
    return at < words.size() && (s.seen & bit(at)) != 0;
  };
  auto hints = hint_lines(saw);
  if (notes) {
    std::vector<std::string> more;
    notes(saw, more, hints);
    for (const auto& text : more) joined.take(text.size(), text);
  }
  const std::string tail = hints.empty() ? std::string() : "\n\n" + join_lines(hints);
  return capped_error_text(std::move(joined.head), joined.size, kErrorTextLimit - tail.size()) + tail;
}

}  // namespace sorvane
