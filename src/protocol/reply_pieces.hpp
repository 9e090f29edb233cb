#pragma once
// A simulation reply's text cut, in wire order, into pieces that can be written
// independently and on any thread: written in order and joined, they are
// to_json(reply) byte for byte. Large vectors are split across pieces and
// small neighbours share one, so every piece holds about the same number of
// values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.hpp"

namespace sorvane::protocol {

class ReplyPieces {
 public:
  // About 300 kB of text per piece: enough to keep a core busy for a while,
  // small enough to start sending early.
  static constexpr std::size_t kValuesPerPiece = 16384;

  explicit ReplyPieces(SimulationResponse reply, std::size_t values_per_piece = kValuesPerPiece);

  std::size_t size() const { return pieces_.size(); }

  // Appends piece i's text. Different pieces may be written at the same time.
  void write(std::size_t i, std::string& out) const;
  std::string text(std::size_t i) const;

  // Frees every vector that no piece after i needs; only while no piece up
  // to i is being written.
  void release_through(std::size_t i);

 private:
  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
  static constexpr std::size_t kTime = static_cast<std::size_t>(-2);

  // Fixed text, then optionally values [begin, end) of one float list; the
  // list's brackets come with its first and last values.
  struct Segment {
    std::string text;
    std::size_t list = kNoList;  // kTime or a trace index
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Piece {
    std::vector<Segment> segments;
    std::size_t size_bound = 0;
  };

  const Values& values(std::size_t list) const;
  Values& values(std::size_t list);
  void add_text(std::string text);
  void add_list(std::size_t list);

  SimulationResponse reply_;
  std::size_t values_per_piece_;
  std::vector<Piece> pieces_;
  std::size_t values_in_last_ = 0;
  // Vectors in the order they are written, with the last piece each appears in.
  std::vector<std::pair<std::size_t, std::size_t>> last_use_;
  std::size_t released_ = 0;
};

}  // namespace sorvane::protocol
