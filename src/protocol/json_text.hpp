#pragma once
// Building blocks of the reply writer: texts, floats and integers in the protocol's exact form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane::protocol {

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx,
// everything else (solidus and non-ASCII included) as itself.
void append_json_text(std::string& out, std::string_view text);

// Shortest round-trip digits laid out as 1.0, 0.00001, 1e16, 1.2345e-6; null when not finite.
void append_json_float(std::string& out, double value);
std::string float_text(double value);

// A list of floats, "[" ... "]".
void append_json_float_list(std::string& out, std::span<const double> values);

// Floats separated by commas, with one before the first when `after_others`:
// a run of a list's values without its brackets.
void append_json_floats(std::string& out, std::span<const double> values, bool after_others);

// The longest text append_json_float writes.
inline constexpr std::size_t kMaxFloatTextSize = 24;

void append_json_unsigned(std::string& out, std::uint64_t value);

// Whole seconds and nanoseconds since the epoch as milliseconds; aborts for a time before 1970.
std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace sorvane::protocol
