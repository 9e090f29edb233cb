/*
 * Caps a run's error text. A text over the limit keeps its first limit minus 64 bytes, is moved
 * back off any UTF-8 continuation bytes, and ends with a line giving how many bytes were dropped.
 */
#include "simulator/run_files.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sorvane {

std::string capped_error_text(std::string text, std::size_t limit) {
  const std::size_t size = text.size();
  return capped_error_text(std::move(text), size, limit);
}

std::string capped_error_text(std::string head, std::size_t size, std::size_t limit) {
  if (size <= limit) return head;
  constexpr std::size_t kRoom = 64;  // for the closing line
  // A limit of 64 or less keeps only the closing line.
  std::size_t cut = std::min(limit > kRoom ? limit - kRoom : 0, head.size());
  // Back to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t left_out = size - cut;
  head.resize(cut);
  head += fmt::format("\n[... {} bytes left out ...]", left_out);
  return head;
}

}  // namespace sorvane
