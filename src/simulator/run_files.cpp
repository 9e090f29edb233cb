#include "simulator/run_files.hpp"

#include <fmt/format.h>

namespace sorvane {

std::string capped_error_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  constexpr std::size_t kRoom = 64;  // for the closing line
  std::size_t cut = limit > kRoom ? limit - kRoom : 0;
  // Back to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += fmt::format("\n[... {} bytes left out ...]", left_out);
  return text;
}

}  // namespace sorvane
