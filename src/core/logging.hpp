#pragma once
// The process-wide leveled logger: one line per record on standard error with
// time, level, target and message. Three targets, one spdlog logger each.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace re2 {
class RE2;
}

namespace sorvane::log {

inline constexpr std::string_view kAgentTarget = "sorvane_agent";
inline constexpr std::string_view kWebsocketTarget = "sorvane_agent::websocket";
inline constexpr std::string_view kSimulatorTarget = "sorvane_agent::simulator";

inline constexpr const char* kFilterVariable = "SORVANE_LOG";
inline constexpr const char* kStyleVariable = "SORVANE_LOG_STYLE";

spdlog::logger& agent();
spdlog::logger& websocket();
spdlog::logger& simulator();

// Levels per target from a text such as "info,sorvane_agent::websocket=debug".
// A directive names a target (which covers itself and everything below it on
// the "::" path) with a level, a bare level (the default), or a bare target
// (all levels). The most specific directive wins; a later one wins over an
// equal one. An optional "/pattern" after the directives keeps only messages
// that the regular expression finds a match in.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: the default directive
    spdlog::level::level_enum level;
  };

  // Malformed parts are reported in warnings (one text each) and ignored.
  static Filter parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

  // The lowest level written for a target (spdlog::level::off: none).
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  bool message_allowed(std::string_view message) const;
  bool has_message_pattern() const { return pattern_ != nullptr; }

 private:
  std::vector<Directive> directives_;
  std::shared_ptr<const re2::RE2> pattern_;
};

enum class ColorStyle { automatic, always, never };
ColorStyle parse_color_style(std::string_view text);

// Configures the three loggers. Warnings about the filter go to standard
// error. Without a sink the records go to a (possibly coloured) stderr sink.
void install(std::string_view filter_text, ColorStyle style, spdlog::sink_ptr sink = nullptr);

// Reads the two environment variables once and installs.
void install_from_environment();

}  // namespace sorvane::log
