#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "protocol/json_text.hpp"
#include "protocol/messages.hpp"

namespace sorvane::protocol {
namespace {

TEST(MessageId, FormAndUniqueness) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = new_message_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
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
    for (const auto& id : ids) ASSERT_TRUE(seen.insert(id).second);
}

TEST(NowMillis, RoundsDownAndFollowsTheClock) {
  EXPECT_EQ(millis_since_epoch(1'700'000'000, 999'999'999), 1'700'000'000'999u);
  EXPECT_EQ(millis_since_epoch(0, 0), 0u);
  EXPECT_EQ(millis_since_epoch(1, 1'999'999), 1001u);
  const std::uint64_t a = now_millis();
  EXPECT_GT(a, 1'700'000'000'000u);
  EXPECT_GE(now_millis(), a);
}

TEST(NowMillisDeathTest, ClockBefore1970Aborts) {
  EXPECT_DEATH((void)millis_since_epoch(-1, 500'000'000), "system clock stands before 1970 in now_millis");
}

TEST(DefaultSimulator, IsLtspice) { EXPECT_EQ(default_simulator(), "ltspice"); }

}  // namespace
}  // namespace sorvane::protocol
