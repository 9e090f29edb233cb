#pragma once
// The reading of ngspice's printed output into error lines and hints: on the
// whole combined output (standard output, "\n", standard error), and as the
// two streams come in, with the same answer in bounded memory.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/child/process.hpp"

namespace sorvane {

// The error lines found in ngspice's combined output, in order, repeats kept.
std::vector<std::string> ngspice_error_lines(std::string_view output);

// Readable hint lines for the troubles the output mentions.
std::vector<std::string> ngspice_error_hints(std::string_view output);

// ngspice's words (lower-cased) when it could not read a file it asked for,
// and when it found no file to include: a run may say more about them.
inline constexpr std::array<std::string_view, 4> kReadRefusedWords = {
    ".include statement failed", "could not open library file", "cannot open file", "permission denied"};
inline constexpr std::string_view kIncludeNotFoundWords = "could not find include file";

// Whether a word of kReadRefusedWords, kIncludeNotFoundWords or a hint's
// trigger stands anywhere in the lower-cased output.
using WordSeen = std::function<bool(std::string_view word)>;
// What a run adds to the error lines and the hints of a failed run (after
// those the output gave).
using FailureNotes =
    std::function<void(const WordSeen& saw, std::vector<std::string>& errors, std::vector<std::string>& hints)>;

// The failure text of a run, or nothing when the output holds no error line.
// A text over kErrorTextLimit is cut in its error lines; the hints stay.
std::optional<std::string> extract_ngspice_errors(std::string_view output, const FailureNotes& notes = {});

// How many different error texts of each stream are remembered to drop
// their repeats; past that a repeat of a newer text counts again in the
// number of bytes the failure text leaves out (never in the text itself,
// which is cut long before).
inline constexpr std::size_t kRememberedErrorTexts = std::size_t{1} << 18;

// Reads both output streams as the child job hands them over (bytes split
// anywhere, the two streams interleaved in any way) and gives what
// extract_ngspice_errors gives for the whole combined output. It keeps a few
// lines' worth of text, the start of the failure text and a fingerprint of
// each different error text, never the output itself.
class NgspiceOutputScan {
 public:
  NgspiceOutputScan();
  ~NgspiceOutputScan();
  NgspiceOutputScan(const NgspiceOutputScan&) = delete;
  NgspiceOutputScan& operator=(const NgspiceOutputScan&) = delete;

  // Never throws: should memory run out, the scan gives up (see complete()).
  void feed(OutputStream stream, std::string_view bytes) noexcept;
  // As an OutputWatch for run_simulator_process; the scan must outlive it.
  OutputWatch watch();

  // False when the scan gave up; the caller then reads what the capture
  // kept instead.
  bool complete() const;
  // Once both streams have ended, and only once.
  std::optional<std::string> failure(const FailureNotes& notes = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane
