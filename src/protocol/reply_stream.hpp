#pragma once
// A simulation reply's text written on a pool of its own, several pieces at
// once and a few ahead of the one reader, and handed over in wire order as
// each becomes ready. The whole text never exists at once: a piece is freed
// once taken, and so is every vector no later piece needs.
//
// Nothing but the pieces under way holds the stream besides its reader: when
// the reader lets go, those few finish and everything is freed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/reply_pieces.hpp"

namespace sorvane::protocol {

// One thread per core, apart from the socket workers and the blocking pool.
boost::asio::thread_pool& reply_writer_pool();

class ReplyStream : public std::enable_shared_from_this<ReplyStream> {
 public:
  struct Piece {
    std::string text;
    bool last = false;
  };

  // `ahead`: how many pieces may be written before the reader takes them (0: twice the pool's threads).
  static std::shared_ptr<ReplyStream> start(SimulationResponse reply, boost::asio::thread_pool& pool,
                                            std::size_t values_per_piece = ReplyPieces::kValuesPerPiece,
                                            std::size_t ahead = 0);
  static std::shared_ptr<ReplyStream> start(SimulationResponse reply) {
    return start(std::move(reply), reply_writer_pool());
  }

  std::size_t piece_count() const { return pieces_.size(); }

  // Streams that exist now, for tests that check nothing is left behind.
  static std::size_t alive();
  ~ReplyStream();

  // The next piece in order; nothing once the last has been taken. One reader, one call at a time.
  // The reader looks again every little while on a timer of its own rather
  // than leaving a handler with the stream: the pool's threads then never
  // touch the reader's context, which may end before the stream does.
  boost::asio::awaitable<std::optional<Piece>> next() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto taken = try_take()) co_return std::move(*taken);
      timer.expires_after(kLookAgain);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // Gives a taken piece's buffer back for a later piece: fresh memory costs a
  // page fault per page, which adds up over tens of megabytes.
  void recycle(std::string buffer);

  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

 private:
  static constexpr std::chrono::microseconds kLookAgain{100};

  ReplyStream(SimulationResponse reply, boost::asio::thread_pool& pool, std::size_t values_per_piece,
              std::size_t ahead);

  // The next piece, the end (an empty piece), or nothing yet.
  std::optional<std::optional<Piece>> try_take();
  void write_piece(std::size_t i);
  // Under the lock: starts pieces up to the window.
  void start_more();

  ReplyPieces pieces_;
  boost::asio::thread_pool& pool_;
  std::size_t ahead_;
  std::mutex mutex_;
  std::vector<std::optional<std::string>> written_;
  std::size_t taken_ = 0;
  std::size_t started_ = 0;
  std::vector<std::string> spare_;
};

}  // namespace sorvane::protocol
