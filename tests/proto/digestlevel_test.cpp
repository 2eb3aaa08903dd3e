// The four digest levels: their flag sets, Reset and the MongoDB level's choice of level.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/digest/redis/command_table.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"

namespace ks {
namespace {

// Exercises the digest levels of four protocols through their global objects. Increase moves a
// level up one step and returns false at the top, and Reset returns it to the base. The SQL levels
// select flags from a table, the Redis level writes its bits into a variable of the digest code,
// and the MongoDB level is derived from a requested sort and strip pair. Because the objects are
// global, each test must leave them at their base for the next.
TEST(DigestLevels, SqlLevelsStripColumnListsFromLevelOne) {
  EXPECT_EQ(mysql::digestlevel::levelFlagsTable[0], 0u);
  EXPECT_EQ(mysql::digestlevel::levelFlagsTable[1], 0x2a0u);
  EXPECT_EQ(digest::String(pgsql::digestlevel::levelFlagsTable[1]),
            "strip_select_columns | strip_insert_columns | strip_update_columns");

  mysql::digestlevel::Level& level = mysql::digestlevel::currentLevel;
  EXPECT_EQ(mysql::digestlevel::LevelDigestFlags(), 0u);
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.Get(), 1);
  EXPECT_EQ(mysql::digestlevel::LevelDigestFlags(), 0x2a0u);
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.Get(), 1);
  level.Reset();
  EXPECT_EQ(level.Get(), 0);
  EXPECT_EQ(mysql::digestlevel::LevelDigestFlags(), 0u);

  pgsql::digestlevel::Level& pg = pgsql::digestlevel::currentLevel;
  EXPECT_TRUE(pg.Increase());
  EXPECT_EQ(pgsql::digestlevel::LevelDigestFlags(), 0x2a0u);
  EXPECT_EQ(mysql::digestlevel::LevelDigestFlags(), 0u);  // each package keeps its own flags
  pg.Reset();
  EXPECT_EQ(pgsql::digestlevel::LevelDigestFlags(), 0u);
}

// The bits are replaced and not added: level one leaves 4, not 1 | 4 = 5.
TEST(DigestLevels, RedisLevelExchangesTheRedisDigestBits) {
  EXPECT_EQ(redis::digestlevel::levelFlagsTable[0], 1u);
  EXPECT_EQ(redis::digestlevel::levelFlagsTable[1], 4u);
  redis::digestlevel::Level& level = redis::digestlevel::currentLevel;
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 4u);
  EXPECT_FALSE(level.Increase());
  level.Reset();
  EXPECT_EQ(level.Get(), 0);
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);

  // Reset restores the bits whatever they held.
  digest::redis::redisDigestFlags.exchange(0xff);
  // The level is already 0 here, so Reset must write the bits even when the level does not change.
  level.Reset();
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);
}

TEST(DigestLevels, MongoLevelIsTheLowestThatAllowsTheRequestedPair) {
  using mongo::digestlevel::CurrentSort;
  using mongo::digestlevel::CurrentStrip;
  using mongo::digestlevel::SetLevels;
  mongo::digestlevel::Level& current = mongo::digestlevel::currentLevel;
  EXPECT_EQ(CurrentSort(), 2);
  EXPECT_EQ(CurrentStrip(), 2);
  const struct {
    uint8_t sort, strip;
    // Levels 0, 1 and 2 allow sort and strip up to (2,2), (3,2) and (3,3). The pair (2,3) skips
    // level 1 because its strip is too high, and a 4 in either place fits none of them and gives
    // 3.
    int64_t level;
  } cases[] = {{0, 0, 0}, {2, 2, 0}, {3, 2, 1}, {3, 3, 2}, {2, 3, 2}, {4, 0, 3}, {0, 4, 3}, {255, 255, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.sort) << "," << int(c.strip));
    SetLevels(c.sort, c.strip);
    EXPECT_EQ(current.Get(), c.level);
    EXPECT_EQ(CurrentSort(), c.sort);  // stored even when no level allows it
    EXPECT_EQ(CurrentStrip(), c.strip);
  }

  // SetLevels writes the current level, not the one Reset was called on.
  mongo::digestlevel::Level other;
  SetLevels(4, 4);
  // Reset goes back to the default pair (2,2), which takes the current level from 3 to 0 although
  // it was called on another object.
  other.Reset();
  EXPECT_EQ(other.Get(), 0);
  EXPECT_EQ(current.Get(), 0);
  EXPECT_EQ(CurrentSort(), 2);
  EXPECT_EQ(CurrentStrip(), 2);

  EXPECT_TRUE(current.Increase());
  EXPECT_TRUE(current.Increase());
  // Increase stops at 2; level 3 is reached through SetLevels.
  EXPECT_FALSE(current.Increase());
  EXPECT_EQ(current.Get(), 2);
  current.Reset();
  EXPECT_EQ(current.Get(), 0);
}

TEST(DigestLevels, LevelsChangeSafelyFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        mysql::digestlevel::currentLevel.Increase();
        pgsql::digestlevel::currentLevel.Increase();
        redis::digestlevel::currentLevel.Increase();
        mongo::digestlevel::SetLevels(static_cast<uint8_t>(i % 5), static_cast<uint8_t>(t));
        // The value is loaded once, since another thread could change it between the two
        // comparisons. Which of the two values is seen depends on timing, so both are allowed.
        uint32_t bits = digest::redis::redisDigestFlags.load();
        EXPECT_TRUE(bits == 1 || bits == 4) << bits;
        uint32_t flags = mysql::digestlevel::LevelDigestFlags();
        EXPECT_TRUE(flags == 0 || flags == 0x2a0) << flags;
        mongo::digestlevel::CurrentSort();
        // The last change a thread makes to each level is a Reset, so whichever thread finishes
        // last leaves the base values checked after the join.
        mysql::digestlevel::currentLevel.Reset();
        pgsql::digestlevel::currentLevel.Reset();
        redis::digestlevel::currentLevel.Reset();
        mongo::digestlevel::currentLevel.Reset();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mysql::digestlevel::LevelDigestFlags(), 0u);
  EXPECT_EQ(pgsql::digestlevel::LevelDigestFlags(), 0u);
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);
  EXPECT_EQ(mongo::digestlevel::currentLevel.Get(), 0);
  EXPECT_EQ(mongo::digestlevel::CurrentSort(), 2);
}

}  // namespace
}  // namespace ks
