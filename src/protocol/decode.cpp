// Strict record decoding on top of Boost.JSON's event parser: the parser checks the JSON itself,
// the handler below checks the record (field forms, duplicates, missing fields, array length).

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/memory.hpp"
#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

namespace json = boost::json;
using json::error_code;

enum class Form : std::uint8_t { text, number, optional_number };

struct Field {
  std::string_view key;
  Form form;
  bool has_default = false;
  bool in_place = false;  // a text decoded into the input's own bytes (see InPlace)
  std::string* text = nullptr;
  std::uint64_t* number = nullptr;
  std::optional<std::uint64_t>* optional_number = nullptr;
};

Field text_field(std::string_view key, std::string& target, bool has_default = false) {
  return {.key = key, .form = Form::text, .has_default = has_default, .text = &target};
}
Field number_field(std::string_view key, std::uint64_t& target) {
  return {.key = key, .form = Form::number, .number = &target};
}
Field optional_number_field(std::string_view key, std::optional<std::uint64_t>& target) {
  return {.key = key, .form = Form::optional_number, .optional_number = &target};
}

std::string_view expected_text(Form form) {
  switch (form) {
    case Form::text: return "a string";
    case Form::number: return "u64";
    case Form::optional_number: return "u64 or null";
  }
  return "";
}

bool has_fraction_or_exponent(std::string_view number) { return number.find_first_of(".eE") != std::string_view::npos; }

// Refuses anything deeper than this inside a request; a well-formed request needs two levels.
constexpr std::size_t kMaxDepth = 128;

constexpr std::size_t kLargeText = 1u << 20;

// The line breaks of an input counted up to a place, and on from there to a
// later one.
struct LineCount {
  std::size_t counted = 0;  // line breaks before this place are counted
  std::size_t lines = 1;
  std::size_t line_start = 0;

  void count_to(std::string_view input, std::size_t end) {
    end = std::min(end, input.size());
    if (end <= counted) return;
    for (const char* p = input.data() + counted;
         (p = static_cast<const char*>(std::memchr(p, '\n', input.data() + end - p))) != nullptr; ++p) {
      ++lines;
      line_start = static_cast<std::size_t>(p - input.data()) + 1;
    }
    counted = end;
  }
};

// One text of a record (the netlist) decoded into the bytes of the input
// itself, from its first byte on, so that the input's buffer becomes that
// text: a decoded text is never longer than its JSON form, and the parser
// only reads ahead of what it has handed over, so the writing never overtakes
// the reading. Failure places are still counted in the input as it came: the
// line breaks of the bytes written over are counted before they go.
class InPlace {
 public:
  explicit InPlace(std::string& input) : input_(input) {}

  void append(std::string_view part) {
    lines_.count_to(input_, written_ + part.size());
    std::memmove(input_.data() + written_, part.data(), part.size());
    written_ += part.size();
  }
  std::size_t written() const { return written_; }

  // The line breaks counted so far; a failure place counts on from there,
  // over bytes not written over yet.
  LineCount& lines() { return lines_; }

 private:
  std::string& input_;
  std::size_t written_ = 0;
  LineCount lines_;
};

class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  RecordHandler(std::string_view record, std::span<Field> fields, std::size_t input_size, InPlace* in_place)
      : record_(record), fields_(fields), input_size_(input_size), in_place_(in_place) {}

  // Set when the handler, not the JSON syntax, refused the text.
  std::string fault;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(Root::object, "map", ec); }
  bool on_array_begin(error_code& ec) { return open(Root::array, "sequence", ec); }

  bool on_object_end(std::size_t, error_code& ec) { return --depth_ == 0 ? finish_object(ec) : true; }
  bool on_array_end(std::size_t, error_code& ec) { return --depth_ == 0 ? finish_array(ec) : true; }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    member_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != key) continue;
      if (seen_ & (1u << i)) {
        key_.clear();
        return refuse("duplicate field `" + std::string(fields_[i].key) + "`", ec);
      }
      seen_ |= 1u << i;
      member_ = static_cast<int>(i);
      break;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (!in_string_) {
      in_string_ = true;
      if (!begin_string(ec)) return false;
    }
    if (in_place_target_) {
      in_place_->append(std::string_view(s.data(), s.size()));
    } else if (string_target_) {
      // One large text (the netlist) gets room for the whole message at once instead of growing
      // step by step; no decoded text can be longer than its message.
      if (!reserved_ && string_target_->size() + s.size() > kLargeText) {
        reserved_ = true;
        string_target_->reserve(input_size_);
        prefer_huge_pages(string_target_->data(), string_target_->capacity());
      }
      string_target_->append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    in_string_ = false;
    string_target_ = nullptr;
    in_place_target_ = false;
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view s, error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (text.front() == '-') return integer(0, text, false, "invalid value: integer", ec);
    return integer(static_cast<std::uint64_t>(value), text, true, "", ec);
  }
  bool on_uint64(std::uint64_t value, json::string_view s, error_code& ec) {
    return integer(value, std::string_view(s.data(), s.size()), true, "", ec);
  }
  bool on_double(double, json::string_view s, error_code& ec) {
    std::string_view text(s.data(), s.size());
    // Without fraction or exponent it was an integer out of the unsigned range.
    return integer(0, text, false,
                   has_fraction_or_exponent(text) ? "invalid type: floating point" : "invalid value: integer", ec);
  }

  bool on_bool(bool b, error_code& ec) {
    Field* f = nullptr;
    if (!begin_scalar(f, b ? "boolean `true`" : "boolean `false`", ec)) return false;
    if (f) return wrong_type(b ? "boolean `true`" : "boolean `false`", *f, ec);
    return true;
  }
  bool on_null(error_code& ec) {
    Field* f = nullptr;
    if (!begin_scalar(f, "null", ec)) return false;
    if (!f) return true;
    if (f->form == Form::optional_number) {
      f->optional_number->reset();  // null counts as absent
      return true;
    }
    return wrong_type("null", *f, ec);
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Root : std::uint8_t { none, object, array };

  bool refuse(std::string text, error_code& ec) {
    fault = std::move(text);
    ec = json::error::exception;  // any code: the handler's own text is what counts
    return false;
  }

  bool wrong_type(std::string_view what, const Field& f, error_code& ec) {
    return refuse("invalid type: " + std::string(what) + ", expected " + std::string(expected_text(f.form)), ec);
  }

  std::string struct_name() const { return "struct " + std::string(record_); }

  // Decides which field a value at the record's own level goes to. On success `field` is the
  // target, or null when the value is to be skipped.
  bool begin_value(Field*& field, std::string_view what, error_code& ec) {
    field = nullptr;
    if (depth_ == 0) return refuse("invalid type: " + std::string(what) + ", expected " + struct_name(), ec);
    if (depth_ > 1) return true;
    if (root_ == Root::object) {
      if (member_ >= 0) field = &fields_[static_cast<std::size_t>(member_)];
      member_ = -1;
      return true;
    }
    if (index_ >= fields_.size()) return refuse("trailing characters", ec);
    field = &fields_[index_++];
    return true;
  }

  bool begin_scalar(Field*& field, std::string_view what, error_code& ec) { return begin_value(field, what, ec); }

  bool begin_string(error_code& ec) {
    Field* f = nullptr;
    string_target_ = nullptr;
    in_place_target_ = false;
    if (!begin_value(f, "string", ec)) return false;
    if (!f) return true;
    if (f->form != Form::text) return wrong_type("string", *f, ec);
    f->text->clear();  // drops a default
    if (f->in_place && in_place_) {
      in_place_target_ = true;
    } else {
      string_target_ = f->text;
    }
    return true;
  }

  bool integer(std::uint64_t value, std::string_view text, bool in_range, std::string_view fault_kind, error_code& ec) {
    Field* f = nullptr;
    if (!begin_scalar(f, "number", ec)) return false;
    if (!f) return true;
    std::string shown = "`" + std::string(text) + "`";
    if (f->form == Form::text) {
      return wrong_type((has_fraction_or_exponent(text) ? "floating point " : "integer ") + shown, *f, ec);
    }
    if (!in_range) return refuse(std::string(fault_kind) + " " + shown + ", expected u64", ec);
    if (f->form == Form::number) {
      *f->number = value;
    } else {
      *f->optional_number = value;
    }
    return true;
  }

  bool open(Root kind, std::string_view what, error_code& ec) {
    if (depth_ == 0) {
      root_ = kind;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      Field* f = nullptr;
      if (!begin_value(f, what, ec)) return false;
      if (f) return wrong_type(what, *f, ec);
    }
    ++depth_;
    return true;
  }

  bool finish_object(error_code& ec) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen_ & (1u << i)) continue;
      const Field& f = fields_[i];
      if (f.has_default || f.form == Form::optional_number) continue;  // defaults are already in place
      return refuse("missing field `" + std::string(f.key) + "`", ec);
    }
    return true;
  }

  bool finish_array(error_code& ec) {
    for (std::size_t i = index_; i < fields_.size(); ++i) {
      if (fields_[i].has_default) continue;
      return refuse("invalid length " + std::to_string(i) + ", expected " + struct_name() + " with " +
                        std::to_string(fields_.size()) + " elements",
                    ec);
    }
    return true;
  }

  std::string_view record_;
  std::span<Field> fields_;
  Root root_ = Root::none;
  std::size_t depth_ = 0;
  std::size_t index_ = 0;   // next element of the array form
  int member_ = -1;         // field of the member whose value comes next, -1 to skip it
  std::uint32_t seen_ = 0;  // fields met in the object form
  bool in_string_ = false;
  std::string* string_target_ = nullptr;
  std::string key_;  // a key that came in parts
  std::size_t input_size_;
  bool reserved_ = false;
  InPlace* in_place_;
  bool in_place_target_ = false;
};

std::string with_place(std::string text, std::string_view input, std::size_t offset, InPlace* in_place) {
  offset = std::min(offset, input.size());
  LineCount fresh;
  LineCount& lines = in_place ? in_place->lines() : fresh;
  lines.count_to(input, offset);
  return text + " at line " + std::to_string(lines.lines) + " column " + std::to_string(offset - lines.line_start);
}

std::string syntax_fault(const error_code& ec) {
  if (ec == json::error::extra_data) return "trailing characters";
  if (ec == json::error::incomplete) return "EOF while parsing";
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  return "malformed JSON: " + ec.message();
}

// Empty text on success, else the failure text with its place.
std::string decode_record(std::string_view text, std::string_view record, std::span<Field> fields,
                          InPlace* in_place = nullptr) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<RecordHandler> parser(options, record, fields, text.size(), in_place);
  error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    // The parser stops after the value; only white space may follow it.
    used = std::min(used, text.size());
    const std::size_t rest = text.find_first_not_of(" \t\n\r", used);
    if (rest == std::string_view::npos) return {};
    return with_place("trailing characters", text, rest + 1, in_place);
  }
  std::string fault = parser.handler().fault.empty() ? syntax_fault(ec) : std::move(parser.handler().fault);
  if (fault.empty()) fault = "malformed JSON";
  return with_place(std::move(fault), text, used, in_place);
}

// Each record's fields in declaration order, which is also the order of the array form.
auto fields_of(GenericMessage& m) { return std::array{text_field("id", m.id), text_field("type", m.type)}; }

auto fields_of(HandshakeRequest& m) {
  return std::array{text_field("id", m.id), text_field("type", m.type), text_field("origin", m.origin),
                    text_field("version", m.version), number_field("timestamp", m.timestamp)};
}

auto fields_of(PingMessage& m) {
  return std::array{text_field("id", m.id), text_field("type", m.type), number_field("timestamp", m.timestamp)};
}

auto fields_of(SimulationRequest& m) {
  m.simulator = default_simulator();
  return std::array{text_field("id", m.id),
                    text_field("type", m.type),
                    text_field("netlist", m.netlist),
                    text_field("waveformQuality", m.waveform_quality, true),
                    text_field("simulator", m.simulator, true),
                    optional_number_field("timeout", m.timeout),
                    number_field("timestamp", m.timestamp)};
}

auto fields_of(CancelRequest& m) {
  return std::array{text_field("id", m.id), text_field("type", m.type), text_field("requestId", m.request_id),
                    number_field("timestamp", m.timestamp)};
}

auto fields_of(ListLibrariesRequest& m) {
  m.simulator = default_simulator();
  return std::array{text_field("id", m.id), text_field("type", m.type), text_field("simulator", m.simulator, true),
                    number_field("timestamp", m.timestamp)};
}

template <class Record>
Result<Record> decode(std::string_view text, std::string_view record_name) {
  Record m;
  auto fields = fields_of(m);
  if (auto fault = decode_record(text, record_name, fields); !fault.empty()) return fail(std::move(fault));
  return m;
}

}  // namespace

Result<GenericMessage> decode_generic_message(std::string_view text) {
  return decode<GenericMessage>(text, "GenericMessage");
}
Result<HandshakeRequest> decode_handshake_request(std::string_view text) {
  return decode<HandshakeRequest>(text, "HandshakeRequest");
}
Result<PingMessage> decode_ping_message(std::string_view text) { return decode<PingMessage>(text, "PingMessage"); }
Result<SimulationRequest> decode_simulation_request(std::string_view text) {
  return decode<SimulationRequest>(text, "SimulationRequest");
}
Result<SimulationRequest> decode_simulation_request_in_place(std::string&& text) {
  SimulationRequest m;
  auto fields = fields_of(m);
  for (auto& f : fields) f.in_place = f.text == &m.netlist;
  InPlace in_place(text);
  if (auto fault = decode_record(text, "SimulationRequest", fields, &in_place); !fault.empty()) {
    return fail(std::move(fault));
  }
  text.resize(in_place.written());
  // A small netlist in a large message does not keep the whole message's room.
  if (text.size() < text.capacity() / 2) text.shrink_to_fit();
  m.netlist = std::move(text);
  return m;
}
Result<CancelRequest> decode_cancel_request(std::string_view text) {
  return decode<CancelRequest>(text, "CancelRequest");
}
Result<ListLibrariesRequest> decode_list_libraries_request(std::string_view text) {
  return decode<ListLibrariesRequest>(text, "ListLibrariesRequest");
}

}  // namespace sorvane::protocol
