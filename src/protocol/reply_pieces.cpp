/*
 * Splits a SimulationResponse's JSON text into pieces, each a list of segments holding fixed text
 * followed by an index range of one float list. The constructor walks the members in wire order,
 * using add_text for keys and punctuation and add_list for the time list and each trace's data.
 * add_list opens a new piece once the current one already holds values_per_piece values. write
 * renders one piece from the stored reply, and release_through empties lists once the last piece
 * that needs them is done.
 */
#include "protocol/reply_pieces.hpp"

#include <algorithm>
#include <span>

#include "protocol/json_text.hpp"

namespace sorvane::protocol {
namespace {

// Builds "name": with a leading comma unless it is the object's first member; the name goes in
// without escaping.
std::string key(std::string_view name, bool first = false) {
  std::string out = first ? "\"" : ",\"";
  out.append(name);
  out.append("\":");
  return out;
}

std::string text_member(std::string_view name, std::string_view value, bool first = false) {
  std::string out = key(name, first);
  append_json_text(out, value);
  return out;
}

std::string number_member(std::string_view name, std::uint64_t value) {
  std::string out = key(name);
  append_json_unsigned(out, value);
  return out;
}

}  // namespace

// values_per_piece is raised to at least 1, so every piece can take a value and add_list always
// moves forward. A reply without results becomes one piece holding one text segment.
ReplyPieces::ReplyPieces(SimulationResponse reply, std::size_t values_per_piece)
    : reply_(std::move(reply)), values_per_piece_(std::max<std::size_t>(values_per_piece, 1)) {
  pieces_.emplace_back();
  if (!reply_.results) {
    add_text(to_json(reply_));
    return;
  }
  // The same members in the same order as to_json(SimulationResponse).
  std::string head = "{" + text_member("id", reply_.id, true) + text_member("type", reply_.type) +
                     text_member("requestId", reply_.request_id) + number_member("timestamp", reply_.timestamp) +
                     key("success") + (reply_.success ? "true" : "false") + key("results") + "{" + key("time", true);
  add_text(std::move(head));
  // The head ends at "time":, so the time list's first segment takes that text as its own.
  add_list(kTime);
  const SimulationResults& results = *reply_.results;
  add_text(key("traces") + "[");
  for (std::size_t i = 0; i < results.traces.size(); ++i) {
    // Each trace's opening text ends at "data":, so the data list attaches to it; the unit and
    // closing brace start a new segment after the values.
    add_text((i == 0 ? "{" : ",{") + text_member("name", results.traces[i].name, true) + key("data"));
    add_list(i);
    add_text(text_member("unit", results.traces[i].unit) + "}");
  }
  std::string tail = "]" + text_member("analysis_type", results.analysis_type);
  if (results.x_axis_label) tail += text_member("x_axis_label", *results.x_axis_label);
  tail += "}";
  // error comes after the closed results object, matching to_json's order when both are set.
  if (reply_.error) tail += text_member("error", *reply_.error);
  tail += number_member("executionTime", reply_.execution_time) + text_member("simulator", reply_.simulator) + "}";
  add_text(std::move(tail));
}

const Values& ReplyPieces::values(std::size_t list) const {
  return list == kTime ? reply_.results->time : reply_.results->traces[list].data;
}

Values& ReplyPieces::values(std::size_t list) {
  return list == kTime ? reply_.results->time : reply_.results->traces[list].data;
}

void ReplyPieces::add_text(std::string text) {
  Piece& piece = pieces_.back();
  piece.size_bound += text.size();
  // Text joins the last segment only while it has no list yet; once values are attached, later
  // text must follow them, so it opens a new segment.
  if (!piece.segments.empty() && piece.segments.back().list == kNoList) {
    piece.segments.back().text += text;
  } else {
    piece.segments.push_back(Segment{std::move(text)});
  }
}

void ReplyPieces::add_list(std::size_t list) {
  const std::size_t count = values(list).size();
  std::size_t begin = 0;
  // A do-while, so an empty list still gets one segment with begin and end both 0, which write
  // renders as []. With 4 values per piece, 3 already taken and 6 values, the ranges are [0,1)
  // here, then [1,5) and [5,6) in two new pieces.
  do {
    // A new piece starts only while values remain, so an empty list stays in a full piece.
    if (values_in_last_ >= values_per_piece_ && begin < count) {
      pieces_.emplace_back();
      values_in_last_ = 0;
    }
    const std::size_t end = std::min(count, begin + (values_per_piece_ - values_in_last_));
    Piece& piece = pieces_.back();
    // A segment's text comes before its values; a list that opens here takes
    // the text written so far in this piece.
    if (!piece.segments.empty() && piece.segments.back().list == kNoList) {
      Segment& s = piece.segments.back();
      s.list = list;
      s.begin = begin;
      s.end = end;
    } else {
      piece.segments.push_back(Segment{std::string(), list, begin, end});
    }
    // Two brackets plus the longest float text and a comma for each value.
    piece.size_bound += 2 + (end - begin) * (kMaxFloatTextSize + 1);
    values_in_last_ += end - begin;
    begin = end;
  } while (begin < count);
  // Pieces are only appended, so last_use_ entries come in nondecreasing piece order, which
  // release_through relies on.
  last_use_.emplace_back(list, pieces_.size() - 1);
}

void ReplyPieces::write(std::size_t i, std::string& out) const {
  const Piece& piece = pieces_.at(i);
  out.reserve(out.size() + piece.size_bound);
  for (const Segment& s : piece.segments) {
    out += s.text;
    if (s.list == kNoList) continue;
    const Values& v = values(s.list);
    // A range that starts past 0 continues the previous piece's run, so its values take a leading
    // comma instead of the opening bracket.
    if (s.begin == 0) out.push_back('[');
    append_json_floats(out, std::span<const double>(v).subspan(s.begin, s.end - s.begin), s.begin != 0);
    if (s.end == v.size()) out.push_back(']');
  }
}

std::string ReplyPieces::text(std::size_t i) const {
  std::string out;
  write(i, out);
  return out;
}

void ReplyPieces::release_through(std::size_t i) {
  // Stops at the first list a later piece still needs; swapping with a fresh Values leaves the
  // list empty and destroys its old contents along with the temporary.
  while (released_ < last_use_.size() && last_use_[released_].second <= i) {
    Values().swap(values(last_use_[released_].first));
    ++released_;
  }
}

}  // namespace sorvane::protocol
