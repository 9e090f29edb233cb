/*
 * Routes three named spdlog loggers into one shared distributing sink and configures them from a
 * filter text. Before install runs, loggers() builds them writing to a coloured stderr sink at
 * error level. install parses the filter, wraps the chosen sink in a PatternSink when a message
 * pattern was given, swaps it into the shared sink and gives each logger the level that
 * Filter::level_for finds for its name. Filter::parse splits the text at the first '/' into
 * comma-separated directives and a regular expression, collecting one warning per malformed part.
 */
#include "core/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <re2/re2.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/text.hpp"

namespace sorvane::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case-insensitive; any other word gives nullopt, which is how parse tells a bare level from a
// bare target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A target is non-empty and has no whitespace or '=', so "a b" or "=x" is rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c) || c == '='; });
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  // Example: directive "a::b" and target "a::b::c" share the prefix and "::" follows it, so it
  // covers; for "a::bc" the second test fails.
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Passes a record on only when its message matches the filter's pattern.
class PatternSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // The filter is held by shared pointer, so it stays alive after install returns; the null_mutex
  // adds no lock, as calls arrive only through the locked dist sink.
  PatternSink(spdlog::sink_ptr inner, std::shared_ptr<const Filter> filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Only the message text is matched, not the formatted line with time and level.
    if (filter_->message_allowed(std::string_view(msg.payload.data(), msg.payload.size()))) inner_->log(msg);
  }
  void flush_() override { inner_->flush(); }

 private:
  spdlog::sink_ptr inner_;
  std::shared_ptr<const Filter> filter_;
};

// Times are written in UTC with a literal Z; %^ and %$ mark the level's coloured range.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

struct Loggers {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> agent, websocket, simulator;

  Loggers() {
    auto err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
    dist->set_sinks({err});
    agent = make(kAgentTarget);
    websocket = make(kWebsocketTarget);
    simulator = make(kSimulatorTarget);
  }
  std::shared_ptr<spdlog::logger> make(std::string_view name) {
    auto l = std::make_shared<spdlog::logger>(std::string(name), dist);
    // Until install runs only errors are written; flush_on(trace) flushes after every record.
    l->set_level(spdlog::level::err);
    l->flush_on(spdlog::level::trace);
    return l;
  }
};

Loggers& loggers() {
  static Loggers instance;
  return instance;
}

}  // namespace

spdlog::logger& agent() { return *loggers().agent; }
spdlog::logger& websocket() { return *loggers().websocket; }
spdlog::logger& simulator() { return *loggers().simulator; }

Filter Filter::parse(std::string_view text, std::vector<std::string>* warnings) {
  Filter f;
  // Warnings are dropped when the caller passes no vector.
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  std::string_view spec = text;
  std::string_view pattern;
  // Only the first '/' splits, so the pattern may contain '/' itself: "info/a/b" gives spec "info"
  // and pattern "a/b".
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    spec = text.substr(0, slash);
    pattern = text.substr(slash + 1);
  }
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    // A trailing or doubled comma leaves an empty part, which the next check skips.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target named like a level cannot be given
      // alone.
      if (auto level = parse_level(part)) {
        f.directives_.push_back({std::nullopt, *level});
      } else if (valid_target(part)) {
        // A bare target gets trace, so every level is written for it.
        f.directives_.push_back({std::string(part), spdlog::level::trace});
      } else {
        warn("warning: invalid logging spec '" + std::string(part) + "', ignoring it");
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level_text = trim(part.substr(eq + 1));
    auto level = parse_level(level_text);
    if (!valid_target(target) || !level) {
      warn("warning: invalid logging spec '" + std::string(part) + "', ignoring it");
      continue;
    }
    f.directives_.push_back({std::string(target), *level});
  }
  if (!pattern.empty()) {
    // RE2::Quiet keeps RE2 from printing the error itself; its text goes into the warning instead.
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
    if (re->ok()) {
      f.pattern_ = std::move(re);
    } else {
      warn("warning: invalid regex filter - " + re->error());
    }
  }
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  // With no directive at all (empty or wholly invalid text) the level is error, the same level the
  // loggers start with.
  if (directives_.empty()) return spdlog::level::err;
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    std::size_t len = 0;
    if (d.target) {
      if (!covers(*d.target, target)) continue;
      // Adding one ranks any matching target above the default directive, whose length is 0.
      len = d.target->size() + 1;  // any target beats the default
    }
    // The >= lets a later directive of equal length win. Example:
    // "info,sorvane_agent=debug,sorvane_agent::websocket=trace" gives websocket trace, simulator
    // debug through "sorvane_agent".
    if (!best || len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  // Reached with null only when every directive names a target and none covers this one: such a
  // target writes nothing.
  return best ? best->level : spdlog::level::off;
}

bool Filter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  auto min = level_for(target);
  // A record passes when the target is not switched off and its level is at least the minimum.
  return min != spdlog::level::off && level >= min && level != spdlog::level::off;
}

bool Filter::message_allowed(std::string_view message) const {
  // With a pattern, a match anywhere in the message is enough.
  if (!pattern_) return true;
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

ColorStyle parse_color_style(std::string_view text) {
  if (text == "always") return ColorStyle::always;
  if (text == "never") return ColorStyle::never;
  // Any other text, "auto" and the empty text included, means automatic.
  return ColorStyle::automatic;
}

void install(std::string_view filter_text, ColorStyle style, spdlog::sink_ptr sink) {
  std::vector<std::string> warnings;
  auto filter = std::make_shared<const Filter>(Filter::parse(filter_text, &warnings));
  // Filter warnings go out through fprintf, as the loggers are not yet reconfigured at this point.
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());

  if (!sink) {
    auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
                : style == ColorStyle::never ? spdlog::color_mode::never
                                             : spdlog::color_mode::automatic;
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  }
  // The formatter goes on the inner sink, so wrapping it in PatternSink keeps the same line
  // format.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  if (filter->has_message_pattern()) sink = std::make_shared<PatternSink>(std::move(sink), filter);

  auto& l = loggers();
  // The three loggers share this sink, so replacing its list switches them all at once.
  l.dist->set_sinks({sink});
  for (auto* logger : {l.agent.get(), l.websocket.get(), l.simulator.get()}) {
    // Each logger's name is its target, so the directives apply by name.
    logger->set_level(filter->level_for(logger->name()));
  }
}

void install_from_environment() {
  const char* filter = std::getenv(kFilterVariable);
  const char* style = std::getenv(kStyleVariable);
  // An unset filter variable acts as an empty filter, so only errors are written.
  install(filter ? filter : "", parse_color_style(style ? style : "auto"));
}

}  // namespace sorvane::log
