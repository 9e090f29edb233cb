/*
 * Tests splitting a reply's JSON text into pieces. ReplyPieces cuts the text of to_json(reply) by
 * counts of sample values, and joining its pieces in index order must give the whole text,
 * whatever order they were produced in. ReplyStream::start lets a thread pool write pieces in
 * parallel and hands them to a single reader in order through next(), marking the last one. The
 * cases cover awkward doubles, empty vectors, a missing label, random traces of uneven length, a
 * reply holding both results and an error, and a failure reply. Further tests check releasing
 * pieces already written and that a reader who stops early leaves no stream behind.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "protocol/messages.hpp"
#include "protocol/reply_pieces.hpp"
#include "protocol/reply_stream.hpp"

namespace sorvane::protocol {
namespace {

namespace asio = boost::asio;
using Limits = std::numeric_limits<double>;

// Fixed envelope for successful replies. Its request_id holds a quote and a newline, so the pieces
// must escape them exactly as to_json does.
SimulationResponse success(SimulationResults results) {
  return SimulationResponse{.id = "0b6f-id",
                            .request_id = "req \"1\"\n",
                            .timestamp = 1700000000123,
                            .success = true,
                            .results = std::move(results),
                            .execution_time = 17,
                            .simulator = "ngspice"};
}

// Values that take every layout of the float text, and the ones that must be null.
Values awkward_values() {
  // Includes signed zero, NaN, both infinities, the smallest subnormals, a value just under the
  // smallest normal, both extreme finite values, powers of ten on each side of 1e15 and of 1e-5,
  // and fractions that have no exact binary form.
  return {0.0,
          -0.0,
          1.0,
          -2.5,
          Limits::quiet_NaN(),
          Limits::infinity(),
          -Limits::infinity(),
          Limits::denorm_min(),
          -Limits::denorm_min(),
          2.2250738585072009e-308,
          Limits::min(),
          Limits::max(),
          -Limits::max(),
          1e16,
          1e15,
          1e-5,
          1e-6,
          123.456,
          0.1,
          1.0 / 3.0};
}

Values random_bits(std::mt19937_64& rng, std::size_t n) {
  Values v(n);
  // Any 64-bit pattern read as a double, so NaNs with payloads, infinities and subnormals turn up
  // among ordinary values.
  for (double& d : v) d = std::bit_cast<double>(rng());
  return v;
}

struct Case {
  const char* name;
  SimulationResponse reply;
};

std::vector<Case> cases() {
  // A fixed seed makes the random cases the same on every run.
  std::mt19937_64 rng(15);
  std::vector<Case> out;
  out.push_back(
      {"awkward values",
       success(
           {awkward_values(), {{"V(out)", awkward_values(), "V"}, {"I(\\R1\t)", {-0.0}, "A"}}, "transient", "time"})});
  out.push_back({"empty vectors and no label", success({{}, {{"a", {}, ""}, {"b", {}, ""}}, "dc", std::nullopt})});
  out.push_back({"no traces", success({{1.0, 2.0}, {}, "ac", "frequency"})});
  out.push_back({"a single point", success({{5e-324}, {{"v(1)", {1.7976931348623157e308}, "V"}}, "dc", "v-sweep"})});
  SimulationResults uneven{random_bits(rng, 1000), {}, "transient", "time"};
  // Trace k has k*131 values, so the lengths run 0, 131, ... 1048, next to 1000 time values.
  for (std::size_t k = 0; k < 9; ++k)
    uneven.traces.push_back({"t" + std::to_string(k), random_bits(rng, k * 131), "V"});
  out.push_back({"several results of uneven lengths", success(std::move(uneven))});
  SimulationResponse both = success({{1.0}, {{"x", {2.0}, ""}}, "transient", "time"});
  both.error = "and an error";
  out.push_back({"results and an error", std::move(both)});
  out.push_back({"failure", SimulationResponse{.id = "i",
                                               .request_id = "r",
                                               .timestamp = 3,
                                               .error = "Simulation cancelled",
                                               .execution_time = 5,
                                               .simulator = "ltspice"}});
  return out;
}

// Counts every time sample and trace sample; names, units and other metadata add nothing, and a
// reply without results gives 0.
std::size_t value_count(const SimulationResponse& reply) {
  if (!reply.results) return 0;
  std::size_t n = reply.results->time.size();
  for (const Trace& t : reply.results->traces) n += t.data.size();
  return n;
}

constexpr std::size_t kPieceSizes[] = {1, 2, 3, 7, 64, ReplyPieces::kValuesPerPiece};

TEST(ReplyPieces, JoinedInOrderTheyAreTheWholeTextWhateverTheOrderOfWriting) {
  for (const Case& c : cases()) {
    const std::string expected = to_json(c.reply);
    for (std::size_t per_piece : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", values per piece " + std::to_string(per_piece));
      ReplyPieces pieces(c.reply, per_piece);
      const std::size_t values = value_count(c.reply);
      // The expected count is the number of values divided by per_piece, rounded up, and a reply
      // with no values still makes one piece. For example, the uneven case holds 1000 + 131*36 =
      // 5716 values, which at 7 per piece gives 817 pieces.
      EXPECT_EQ(pieces.size(), values == 0 ? 1 : (values + per_piece - 1) / per_piece);
      // Written back to front, as parallel writers may finish.
      std::vector<std::string> texts(pieces.size());
      // The i-- > 0 form visits indices from size()-1 down to 0 without unsigned wrap-around.
      for (std::size_t i = pieces.size(); i-- > 0;) texts[i] = pieces.text(i);
      std::string joined;
      for (const auto& t : texts) joined += t;
      EXPECT_EQ(joined, expected);
    }
  }
}

TEST(ReplyPieces, ReleasingWrittenPiecesLeavesTheLaterOnesWhole) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string expected = to_json(c.reply);
    ReplyPieces pieces(c.reply, 5);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Each piece is appended and then released together with every earlier piece, so producing a
      // later piece must not need any released one.
      pieces.write(i, joined);
      pieces.release_through(i);
    }
    EXPECT_EQ(joined, expected);
  }
}

// All pieces through the stream, read on one io_context while a pool writes them.
std::vector<ReplyStream::Piece> read_all(const std::shared_ptr<ReplyStream>& stream) {
  asio::io_context io;
  std::vector<ReplyStream::Piece> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await stream->next()) out.push_back(std::move(*piece));
      },
      asio::detached);
  // run() returns once the reading coroutine ends, which happens when next() yields an empty
  // optional after the last piece.
  io.run();
  return out;
}

TEST(ReplyStream, HandsThePiecesOverInOrderAsTheyAreWrittenInParallel) {
  asio::thread_pool pool(4);
  for (const Case& c : cases()) {
    const std::string expected = to_json(c.reply);
    for (std::size_t per_piece : {std::size_t{1}, std::size_t{3}, ReplyPieces::kValuesPerPiece}) {
      for (std::size_t ahead : {1, 2, 0}) {
        SCOPED_TRACE(std::string(c.name) + ", values per piece " + std::to_string(per_piece) + ", ahead " +
                     std::to_string(ahead));
        auto stream = ReplyStream::start(c.reply, pool, per_piece, ahead);
        const auto pieces = read_all(stream);
        ASSERT_EQ(pieces.size(), stream->piece_count());
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // Only the final piece may carry last, and it must carry it.
          EXPECT_EQ(pieces[i].last, i + 1 == pieces.size()) << i;
          joined += pieces[i].text;
        }
        EXPECT_EQ(joined, expected);
      }
    }
  }
}

TEST(ReplyStream, AReaderThatLetsGoHalfwayLeavesNothingBehind) {
  asio::thread_pool pool(3);
  std::mt19937_64 rng(1);
  // 51 vectors of 20000 values give 1,020,000 values; at 1000 per piece that is 1020 pieces, far
  // more than the ten the reader takes.
  SimulationResults big{random_bits(rng, 20000), {}, "transient", "time"};
  for (int k = 0; k < 50; ++k) big.traces.push_back({"v" + std::to_string(k), random_bits(rng, 20000), "V"});
  std::weak_ptr<ReplyStream> weak;
  {
    auto stream = ReplyStream::start(success(std::move(big)), pool, 1000, 4);
    weak = stream;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Takes only ten pieces and stops, so the stream is dropped at the end of the block
          // while pool threads may still be writing later pieces.
          for (int i = 0; i < 10; ++i) co_await stream->next();
        },
        asio::detached);
    io.run();
    EXPECT_GT(stream->piece_count(), 10u);
  }
  pool.join();  // the pieces under way finish
  // Once the pool has finished, nothing may still own the stream, so pieces in flight must not
  // keep it alive after they are done.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace sorvane::protocol
