/*
 * Checks a fresh AppState's values and the connection counter's floor at zero. Also checks that
 * the pid cell is shared and outlives the state, and that a test-and-set inside
 * is_simulating.write admits a single winner among racing threads.
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sorvane {
namespace {

TEST(AppState, StartsEmpty) {
  auto s = make_app_state();
  EXPECT_FALSE(s->ltspice_path.get());
  EXPECT_FALSE(s->ngspice_path.get());
  EXPECT_FALSE(s->is_simulating.get());
  EXPECT_EQ(s->ws_connections.get(), 0u);
  EXPECT_EQ(s->simulation_count.get(), 0u);
  EXPECT_FALSE(s->last_simulation_time.get());
  EXPECT_FALSE(s->current_simulation.get());
  EXPECT_FALSE(s->cancel_requested.load());
  ASSERT_TRUE(s->current_pid);
  EXPECT_EQ(s->current_pid->load(), 0u);
}

TEST(AppState, ConnectionCountHasFloorAtZero) {
  auto s = make_app_state();
  // Closing with nothing open leaves the unsigned count at zero rather than wrapping it.
  s->connection_closed();
  EXPECT_EQ(s->ws_connections.get(), 0u);
  s->connection_opened();
  s->connection_opened();
  s->connection_closed();
  // The count goes 0, 1, 2 and then 1 after the close.
  EXPECT_EQ(s->ws_connections.get(), 1u);
}

TEST(AppState, PidCellOutlivesStateAndIsShared) {
  SharedPidCell cell;
  {
    auto s = make_app_state();
    // Copying the shared_ptr keeps the cell alive after `s` is destroyed at the end of the block.
    cell = s->current_pid;
    cell->store(1234);
    EXPECT_EQ(s->current_pid->load(), 1234u);
  }
  EXPECT_EQ(cell->load(), 1234u);
}

TEST(AppState, ClaimUnderWriteLockAdmitsExactlyOne) {
  auto s = make_app_state();
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // The check and the set run inside one write callback, so of the 16 threads exactly one sees
      // busy as false.
      bool claimed = s->is_simulating.write([&](bool& busy) {
        if (busy) return false;
        busy = true;
        s->current_simulation.set("req-" + std::to_string(i));
        return true;
      });
      if (claimed) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Only the winner sets current_simulation, so it holds that thread's "req-" value.
  EXPECT_TRUE(s->current_simulation.get().has_value());
}

}  // namespace
}  // namespace sorvane
