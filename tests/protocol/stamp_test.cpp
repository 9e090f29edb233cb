/*
 * Checks the stamp helpers: new_message_id must give lower-case version-4 UUID text that never
 * repeats, whether called in sequence or from several threads, and millis_since_epoch must turn
 * seconds and nanoseconds into whole milliseconds and abort on a time before the epoch. now_millis
 * must stay above a fixed bound and not go backwards, and default_simulator must name ltspice.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 8/9/a/b.
bool is_message_id(const std::string& id) {
  // 36 characters are 32 hex digits plus four hyphens.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 holds the version digit and index 19 the variant digit.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(MessageId, FormAndUniqueness) {
  // Upper-case text, version 5 and variant c are each rejected.
  EXPECT_FALSE(is_message_id("3F0C2D1E-8B7A-4C6D-9E5F-0A1B2C3D4E5F"));
  EXPECT_FALSE(is_message_id("3f0c2d1e-8b7a-5c6d-9e5f-0a1b2c3d4e5f"));
  EXPECT_FALSE(is_message_id("3f0c2d1e-8b7a-4c6d-ce5f-0a1b2c3d4e5f"));
  EXPECT_TRUE(is_message_id("3f0c2d1e-8b7a-4c6d-9e5f-0a1b2c3d4e5f"));
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = new_message_id();
    ASSERT_TRUE(is_message_id(id)) << id;
    variants.insert(id[19]);
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
  EXPECT_EQ(variants.size(), 4u);  // all four variant digits occur, so the low bits are kept

  // Ids from many threads at once never repeat either.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(new_message_id());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& ids : per_thread)
    for (const auto& id : ids) ASSERT_TRUE(is_message_id(id) && seen.insert(id).second) << id;
}

TEST(NowMillis, RoundsDownAndFollowsTheClock) {
  // Nanoseconds are cut, not rounded: 999,999,999 ns adds 999 ms and 1,999,999 ns adds only 1 ms.
  EXPECT_EQ(millis_since_epoch(1'700'000'000, 999'999'999), 1'700'000'000'999u);
  EXPECT_EQ(millis_since_epoch(0, 0), 0u);
  EXPECT_EQ(millis_since_epoch(1, 1'999'999), 1001u);
  const std::uint64_t a = now_millis();
  EXPECT_GT(a, 1'700'000'000'000u);
  EXPECT_GE(now_millis(), a);
}

TEST(NowMillisDeathTest, ClockBefore1970Aborts) {
  // A negative second count must abort with this message rather than wrap around to a huge
  // unsigned value.
  EXPECT_DEATH((void)millis_since_epoch(-1, 500'000'000), "system clock stands before 1970 in now_millis");
}

TEST(DefaultSimulator, IsLtspice) { EXPECT_EQ(default_simulator(), "ltspice"); }

}  // namespace
}  // namespace sorvane::protocol
