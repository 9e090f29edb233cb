#pragma once
// Embedded pages are stored Brotli-compressed and decompressed when served.

#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace sorvane::shell {

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace sorvane::shell
