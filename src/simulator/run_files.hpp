#pragma once
// Steps shared by the LTspice and ngspice runs: the error text's cap and the
// child job on the blocking pool.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "simulator/child/process.hpp"

namespace sorvane {

// A run's error text of at most `limit` bytes: a longer one is cut at a
// character boundary and says how much was left out.
inline constexpr std::size_t kErrorTextLimit = std::size_t{1} << 20;
std::string capped_error_text(std::string text, std::size_t limit = kErrorTextLimit);
// The same for a text of `size` bytes of which only `head`, its first
// min(size, kErrorTextLimit) bytes, is at hand.
std::string capped_error_text(std::string head, std::size_t size, std::size_t limit);

// Awaits a child job on the blocking pool; a start or wait error and a pool
// that fails to deliver both come back as texts.
template <class Job>
asio::awaitable<Result<SimulatorOutput>> run_job(Job job) {
  std::string pool_error;
  try {
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) co_return fail(outcome.error().message());
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    pool_error = e.what();
  } catch (...) {
    pool_error = "The blocking pool failed to run the simulator job";
  }
  co_return fail(std::move(pool_error));
}

}  // namespace sorvane
