/*
 * Runs ReplyPieces on a thread pool within a bounded window. start posts up to `ahead` piece
 * writes, each task holding a shared_ptr to the stream. Each successful try_take hands over the
 * next piece in order, frees finished lists and posts more. One mutex guards written_, the
 * counters and the spare buffers, while rendering a piece runs outside it.
 */
#include "protocol/reply_stream.hpp"

#include <algorithm>
#include <thread>

namespace sorvane::protocol {

namespace asio = boost::asio;

asio::thread_pool& reply_writer_pool() {
  // hardware_concurrency may report 0, hence the floor of two threads; the pool is built on the
  // first call.
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {
std::atomic<std::size_t> streams_alive{0};
}  // namespace

ReplyStream::ReplyStream(SimulationResponse reply, asio::thread_pool& pool, std::size_t values_per_piece,
                         std::size_t ahead)
    : pieces_(std::move(reply), values_per_piece), pool_(pool), ahead_(ahead), written_(pieces_.size()) {
  ++streams_alive;
}

ReplyStream::~ReplyStream() { --streams_alive; }

std::size_t ReplyStream::alive() { return streams_alive.load(); }

std::shared_ptr<ReplyStream> ReplyStream::start(SimulationResponse reply, asio::thread_pool& pool,
                                                std::size_t values_per_piece, std::size_t ahead) {
  // Twice the cores keeps every one busy while the reader is slower.
  if (ahead == 0) ahead = 2 * std::max(2u, std::thread::hardware_concurrency());
  // new instead of make_shared because the constructor is private. shared_from_this in start_more
  // needs the shared_ptr to exist first, and start_more expects the lock held.
  std::shared_ptr<ReplyStream> stream(new ReplyStream(std::move(reply), pool, values_per_piece, ahead));
  std::lock_guard lock(stream->mutex_);
  stream->start_more();
  return stream;
}

void ReplyStream::start_more() {
  // Keeps at most ahead_ pieces started but not yet taken.
  while (started_ < pieces_.size() && started_ - taken_ < ahead_) {
    const std::size_t i = started_++;
    asio::post(pool_, [self = shared_from_this(), i] { self->write_piece(i); });
  }
}

void ReplyStream::recycle(std::string buffer) {
  // Clearing keeps the capacity for reuse; spares beyond ahead_ are dropped.
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < ahead_) spare_.push_back(std::move(buffer));
}

void ReplyStream::write_piece(std::size_t i) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      text = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  pieces_.write(i, text);
  std::lock_guard lock(mutex_);
  written_[i] = std::move(text);
}

std::optional<std::optional<ReplyStream::Piece>> ReplyStream::try_take() {
  std::lock_guard lock(mutex_);
  // An outer empty result means the next piece is not written yet; an inner empty one marks the
  // end.
  if (taken_ == pieces_.size()) return std::optional<Piece>();
  if (!written_[taken_]) return std::nullopt;
  const std::size_t i = taken_++;
  Piece piece{std::move(*written_[i]), taken_ == pieces_.size()};
  written_[i].reset();
  // Every piece up to i is written, and no later one needs what goes now.
  pieces_.release_through(i);
  start_more();
  return std::optional<Piece>(std::move(piece));
}

}  // namespace sorvane::protocol
