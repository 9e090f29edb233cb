#pragma once
// Program constants: none of them is configurable at run time.

#include <cstdint>
#include <string_view>

namespace sorvane {

inline constexpr std::string_view kProductName = "Sorvane Agent";
// The one place of the version: the handshake, the status record and the shell read it here.
inline constexpr std::string_view kAgentVersion = "1.0.0";
inline constexpr std::uint16_t kServerPort = 9347;

}  // namespace sorvane
