#pragma once
// Bytes from the system's entropy source.

#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace sorvane {

// Fills `out` from getrandom(2), retrying on interrupts; a failure is the
// system's text for it ("no bytes" when the source gave none).
Result<Ok> random_bytes(std::span<std::uint8_t> out);

}  // namespace sorvane
