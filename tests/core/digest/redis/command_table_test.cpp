/*
 * Pins down the table redisCmdMap and the folder lowerCaseReplacer, which turns a command name
 * into the form the table is keyed by. Some tests walk every row for rules that the whole table
 * keeps, such as order, bounds and separate position lists; others look up chosen names with find
 * and compare the row's fields with literal values. The tests only read the table, so they can run
 * in any order. Adding or removing a row means changing the count of 154, and the count of 41 too
 * if the row is unbounded.
 */
#include "core/digest/redis/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ks::digest::redis {
namespace {

using ::testing::ElementsAreArray;

// Rows below that use it include zadd, which a later test compares with 4294967295, so the two
// tests together fix the value of kUnbounded.
constexpr uint32_t U = kUnbounded;

// A position list as the table gives it; {} with absent = true for rows without one.
struct Expected {
  const char* name;
  uint32_t minArgs;
  uint32_t maxArgs;
  bool absent;
  std::vector<int> digest;
};

TEST(RedisCommandTable, HoldsExactly154RowsSortedByLowerCaseName) {
  EXPECT_EQ(redisCmdMap.size(), 154u);
  std::string_view previous;
  for (const redisCmdEntry& e : redisCmdMap) {
    // Strictly less, so a repeated name fails as well as a misplaced one; previous starts out
    // empty, so an empty first name fails too.
    EXPECT_LT(previous, e.name);
    EXPECT_EQ(lowerCaseReplacer.Replace(e.name), e.name);
    previous = e.name;
  }
}

TEST(RedisCommandTable, RowsCarryTheirBoundsAndPositions) {
  const Expected cases[] = {
      {"bgrewriteaof", 0, 0, true, {}},
      {"cluster", 0, 0, true, {}},
      {"shutdown", 0, 1, false, {-1}},
      {"command", 0, U, true, {}},
      {"unsubscribe", 0, U, false, {0, 1, 2}},
      {"script", 0, U, false, {0}},
      {"select", 1, 1, true, {}},
      {"get", 1, 1, false, {-1}},
      {"zcard", 1, 1, false, {-1}},
      {"srandmember", 1, 2, false, {0}},
      {"bitcount", 1, 3, false, {0}},
      {"scan", 1, 5, false, {1, 3}},
      {"psubscribe", 1, U, true, {}},
      {"watch", 1, U, false, {0, 1, 2}},
      {"sort", 1, U, false, {0}},
      {"slaveof", 2, 2, false, {-1}},
      {"append", 2, 2, false, {0}},
      {"bitpos", 2, 4, false, {-1}},
      {"set", 2, 5, false, {0, 2, 4}},
      {"zscan", 2, 6, false, {0, 2, 4}},
      {"eval", 2, U, true, {}},
      {"sunionstore", 2, U, false, {0, 1, 2, 3}},
      {"pfmerge", 2, U, false, {0, 1, 2}},
      {"msetnx", 2, U, false, {0, 2, 4}},
      {"zrem", 2, U, false, {0}},
      {"hincrbyfloat", 3, 3, false, {-1}},
      {"smove", 3, 3, false, {0, 1}},
      {"zremrangebyscore", 3, 3, false, {0}},
      {"zrevrange", 3, 4, false, {0, 3}},
      {"zrangebylex", 3, 6, false, {0, 3}},
      {"zrevrangebyscore", 3, 7, false, {0, 3, 4}},
      {"bitop", 3, U, false, {0, 1, 2, 3}},
      {"hmset", 3, U, false, {0, 1, 3, 5}},
      {"zunionstore", 3, U, false, {0, 2, 3}},
      {"zadd", 3, U, false, {0}},
      {"linsert", 4, 4, false, {0, 1, 2}},
      {"migrate", 5, 7, false, {-1}},
  };
  for (const Expected& want : cases) {
    SCOPED_TRACE(want.name);
    const redisCmdType* row = redisCmdMap.find(want.name);
    // A missing row ends the whole test here, because the lines below dereference the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->minArgs, want.minArgs);
    EXPECT_EQ(row->maxArgs, want.maxArgs);
    // Having no list and having one are told apart before any list is read: select must have none,
    // while get must hold {-1}.
    ASSERT_EQ(row->digest.has_value(), !want.absent);
    if (row->digest) {
      EXPECT_THAT(*row->digest, ElementsAreArray(want.digest));
    }
  }
}

// Names are compared in table order, not as a set: object has refcount before encoding, and
// command ends with an entry whose name is empty. A row that gains a map fails until it is listed
// here.
TEST(RedisCommandTable, EverySubcommandMapInItsOrderAndNoOtherMap) {
  const std::map<std::string_view, std::vector<std::string_view>> maps = {
      {"client", {"getname", "kill", "list", "pause", "setname"}},
      {"cluster", {"slots"}},
      {"command", {"count", "getkeys", "info", ""}},
      {"config", {"get", "resetstat", "rewrite", "set"}},
      {"debug", {"object", "segfault"}},
      {"object", {"refcount", "encoding", "idletime"}},
      {"pubsub", {"channels", "numsub", "numpat"}},
      {"script", {"exists", "flush", "kill", "load"}},
  };
  for (const redisCmdEntry& e : redisCmdMap) {
    SCOPED_TRACE(e.name);
    auto want = maps.find(e.name);
    if (want == maps.end()) {
      EXPECT_EQ(e.cmd.subCmd, nullptr);
      continue;
    }
    ASSERT_NE(e.cmd.subCmd, nullptr);
    std::vector<std::string_view> names;
    for (const redisSubcmdEntry& s : *e.cmd.subCmd) {
      names.push_back(s.name);
      EXPECT_EQ(s.value, 1);
      // The lookup must return the address of the entry inside the map, not of a copy. Two entries
      // with the same name would fail as well, since one lookup can't give both addresses.
      EXPECT_EQ(e.cmd.subCmd->find(s.name), &s);
    }
    EXPECT_THAT(names, ElementsAreArray(want->second));
  }
  EXPECT_EQ(redisCmdMap.find("command")->subCmd->size(), 4u);
  EXPECT_EQ(redisCmdMap.find("cluster")->subCmd->find("SLOTS"), nullptr);
}

TEST(RedisCommandTable, PositionListsAreNeverEmptyAndNeverShared) {
  std::vector<std::span<const int>> lists;
  for (const redisCmdEntry& e : redisCmdMap) {
    if (!e.cmd.digest) continue;
    SCOPED_TRACE(e.name);
    ASSERT_FALSE(e.cmd.digest->empty());
    for (int p : *e.cmd.digest) {
      // A -1 must be the only element: {-1} passes, {-1, 2} would fail.
      if (p == -1) {
        EXPECT_EQ(e.cmd.digest->size(), 1u);
      }
    }
    for (std::span<const int> other : lists) {
      // Each list is the range from data() up to but not including data() + size(); two are apart
      // when one ends at or before the other's start. Equal values in separate storage pass, a
      // single shared int fails.
      bool apart = e.cmd.digest->data() + e.cmd.digest->size() <= other.data() ||
                   other.data() + other.size() <= e.cmd.digest->data();
      EXPECT_TRUE(apart);
    }
    lists.push_back(*e.cmd.digest);
  }
}

TEST(RedisCommandTable, UnboundedRowsStoreAllBitsSet) {
  int unbounded = 0;
  for (const redisCmdEntry& e : redisCmdMap) {
    // The value is the largest a uint32_t holds, so an unbounded row passes the comparison below
    // whatever its minimum.
    if (e.cmd.maxArgs == 0xFFFFFFFFu) ++unbounded;
    EXPECT_LE(e.cmd.minArgs, e.cmd.maxArgs) << e.name;
  }
  EXPECT_EQ(unbounded, 41);
  EXPECT_EQ(redisCmdMap.find("zadd")->maxArgs, 4294967295u);
}

TEST(RedisCommandTable, CapitalNamesAreFoundOnlyAfterFolding) {
  EXPECT_EQ(redisCmdMap.find("GET"), nullptr);
  EXPECT_EQ(redisCmdMap.find("Get"), nullptr);
  const redisCmdType* get = redisCmdMap.find(lowerCaseReplacer.Replace("GET"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->minArgs, 1u);
  EXPECT_EQ(get->maxArgs, 1u);
  EXPECT_THAT(*get->digest, ElementsAreArray({-1}));
  // Three kinds of miss: a name that sorts before the first row, one that extends get by a letter,
  // and one that sorts after zunionstore.
  EXPECT_EQ(redisCmdMap.find(""), nullptr);
  EXPECT_EQ(redisCmdMap.find("gets"), nullptr);
  EXPECT_EQ(redisCmdMap.find("zzz"), nullptr);
}

TEST(RedisCommandTable, ReplacerFoldsOnlyTheAsciiCapitals) {
  std::string all;
  // NUL is among the bytes, as the string carries its length. The loop variable is an int, so
  // bytes from 128 up stay positive in the range check below even where char is signed.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string folded = lowerCaseReplacer.Replace(all);
  ASSERT_EQ(folded.size(), all.size());
  for (int c = 0; c < 256; ++c) {
    char want = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    EXPECT_EQ(folded[c], want) << c;
  }
  // C3 89 is a capital E with an acute accent in UTF-8: its bytes stay, while the T between two of
  // them is folded.
  EXPECT_EQ(lowerCaseReplacer.Replace("HGETALL key:1 \xC3\x89T\xC3\x89"), "hgetall key:1 \xC3\x89t\xC3\x89");
}

}  // namespace
}  // namespace ks::digest::redis
