#pragma once
// Building blocks of the reply writer: texts, floats and integers in the protocol's exact form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One JSON object written member by member in the caller's key order: "{" when
// it starts, "}" when it goes. Keys are constants of the writers and never
// need escapes.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  ~JsonObject() { out_.push_back('}'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Writes the key; the caller appends the value to what it returns.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_json_text(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void number(std::string_view name, std::uint64_t value) { append_json_unsigned(key(name), value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_json_text(out, values[i]);
    }
    out.push_back(']');
  }
  // Left out when absent.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  // null when absent.
  void text_or_null(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
    else key(name).append("null");
  }
  void number_or_null(std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) number(name, *value);
    else key(name).append("null");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Whole seconds and nanoseconds since the epoch as milliseconds; aborts for a time before 1970.
std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace sorvane::protocol
