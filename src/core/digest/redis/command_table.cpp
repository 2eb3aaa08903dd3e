// The command table as the compiler lays it out: the rows are written in groups that share their
// bounds and positions, then split, sorted by name and given a slice each of one position pool.
#include "core/digest/redis/command_table.h"

#include <algorithm>

namespace ks::digest::redis {

namespace {

// The positions of one group: count -1 for rows without a list.
struct Positions {
  // An absent list (-1) is kept apart from a list of length zero, because building kEntries turns
  // -1 into an empty optional and any other count into a span.
  int count = -1;
  // Only the first count entries mean anything; the rest stay zero, which would otherwise read as
  // position 0.
  std::array<int, 4> at{};
};

constexpr Positions kAbsent{};

// The count comes from the number of arguments, so it cannot disagree with the list: At(1, 3)
// gives count 2 and at {1, 3, 0, 0}. A fifth position does not compile, since the array holds
// four.
template <class... I>
constexpr Positions At(I... i) {
  return {static_cast<int>(sizeof...(i)), {static_cast<int>(i)...}};
}

constexpr uint32_t kU = kUnbounded;

// Commands that share minArgs, maxArgs and positions; names separated by single blanks.
struct Group {
  uint32_t minArgs;
  uint32_t maxArgs;
  Positions digest;
  // A leading or doubled blank would produce an empty name and so an extra row, which the row
  // count assertion stops.
  std::string_view names;
};

// The order of groups and of names within them is free, because SortedRows sorts the result. Where
// a list runs over several literals, each piece but the last must end in a blank: the compiler
// joins them, and "randomkey" and "role" would become one name. Adding or removing a command also
// means changing the asserted row count.
constexpr Group kGroups[] = {
    {0, 0, kAbsent,
     "bgrewriteaof bgsave cluster dbsize discard exec flushall flushdb lastsave monitor multi ping quit randomkey "
     "role save time unwatch"},
    {0, 1, At(-1), "debug info shutdown"},
    {0, kU, kAbsent, "command pubsub punsubscribe sync"},
    {0, kU, At(0, 1, 2), "unsubscribe"},
    {0, kU, At(0), "client config script"},
    {1, 1, kAbsent, "auth echo keys select"},
    {1, 1, At(-1),
     "decr dump exists get hgetall hkeys hlen hvals incr llen lpop object persist pttl rpop scard smembers spop "
     "strlen ttl type zcard"},
    {1, 2, At(0), "slowlog srandmember"},
    {1, 3, At(0), "bitcount"},
    {1, 5, At(1, 3), "scan"},
    {1, kU, kAbsent, "psubscribe"},
    {1, kU, At(0, 1, 2), "del mget pfcount sdiff sinter subscribe sunion watch"},
    {1, kU, At(0), "sort"},
    {2, 2, At(-1), "hexists hget move rename renamenx rpoplpush slaveof"},
    {2, 2, At(0),
     "append decrby expire expireat getbit getset incrby incrbyfloat lindex lpushx pexpire pexpireat publish "
     "rpushx setnx sismember zrank zrevrank zscore"},
    {2, 4, At(-1), "bitpos"},
    {2, 5, At(0, 2, 4), "set"},
    {2, 6, At(0, 2, 4), "hscan sscan zscan"},
    {2, kU, kAbsent, "eval"},
    {2, kU, At(0, 1, 2, 3), "sdiffstore sinterstore sunionstore"},
    {2, kU, At(0, 1, 2), "blpop brpop hdel hmget pfmerge"},
    {2, kU, At(0, 2, 4), "mset msetnx"},
    {2, kU, At(0), "evalsha lpush pfadd rpush sadd srem zrem"},
    {3, 3, At(-1), "brpoplpush hincrbyfloat"},
    {3, 3, At(0, 1), "hincrby hset hsetnx smove"},
    {3, 3, At(0),
     "getrange lrange lrem lset ltrim psetex restore setbit setex setrange substr zcount zincrby zlexcount "
     "zremrangebylex zremrangebyrank zremrangebyscore"},
    {3, 4, At(0, 3), "zrange zrevrange"},
    {3, 6, At(0, 3), "zrangebylex zrevrangebylex"},
    {3, 7, At(0, 3, 4), "zrangebyscore zrevrangebyscore"},
    {3, kU, At(0, 1, 2, 3), "bitop"},
    {3, kU, At(0, 1, 3, 5), "hmset"},
    {3, kU, At(0, 2, 3), "zinterstore zunionstore"},
    {3, kU, At(0), "zadd"},
    {4, 4, At(0, 1, 2), "linsert"},
    {5, 7, At(-1), "migrate"},
};

// The subcommand maps, each in the order its entries are added.
constexpr redisSubcmdEntry kClientSub[] = {{"getname", 1}, {"kill", 1}, {"list", 1}, {"pause", 1}, {"setname", 1}};
constexpr redisSubcmdEntry kClusterSub[] = {{"slots", 1}};
constexpr redisSubcmdEntry kCommandSub[] = {{"count", 1}, {"getkeys", 1}, {"info", 1}, {"", 1}};
constexpr redisSubcmdEntry kConfigSub[] = {{"get", 1}, {"resetstat", 1}, {"rewrite", 1}, {"set", 1}};
constexpr redisSubcmdEntry kDebugSub[] = {{"object", 1}, {"segfault", 1}};
constexpr redisSubcmdEntry kObjectSub[] = {{"refcount", 1}, {"encoding", 1}, {"idletime", 1}};
constexpr redisSubcmdEntry kPubsubSub[] = {{"channels", 1}, {"numsub", 1}, {"numpat", 1}};
constexpr redisSubcmdEntry kScriptSub[] = {{"exists", 1}, {"flush", 1}, {"kill", 1}, {"load", 1}};

// These maps are views over the arrays above and copy nothing, so the arrays need static storage.
constexpr redisSubcmdType kClient{kClientSub};
constexpr redisSubcmdType kCluster{kClusterSub};
constexpr redisSubcmdType kCommand{kCommandSub};
constexpr redisSubcmdType kConfig{kConfigSub};
constexpr redisSubcmdType kDebug{kDebugSub};
constexpr redisSubcmdType kObject{kObjectSub};
constexpr redisSubcmdType kPubsub{kPubsubSub};
constexpr redisSubcmdType kScript{kScriptSub};

struct SubcmdOwner {
  std::string_view command;
  const redisSubcmdType* map;
};

// Owners are tied to rows by name alone. A new map takes effect only once it is listed here.
constexpr SubcmdOwner kSubcmdOwners[] = {
    {"client", &kClient}, {"cluster", &kCluster}, {"command", &kCommand}, {"config", &kConfig},
    {"debug", &kDebug},   {"object", &kObject},   {"pubsub", &kPubsub},   {"script", &kScript},
};

// Calls f(group, name) for every name of every group.
template <class F>
constexpr void ForEachName(F f) {
  for (const Group& g : kGroups) {
    std::size_t from = 0;
    while (from < g.names.size()) {
      std::size_t to = g.names.find(' ', from);
      // The last name has no blank after it, so it runs to the end of the text. For "debug info
      // shutdown" (19 bytes) the slices start at 0, 6 and 11; then from becomes 20 and the loop
      // ends.
      if (to == std::string_view::npos) to = g.names.size();
      f(g, g.names.substr(from, to - from));
      from = to + 1;
    }
  }
}

// A separate counting pass is needed because the row array's size must be a constant before
// SortedRows can fill it.
constexpr std::size_t CountRows() {
  std::size_t n = 0;
  ForEachName([&](const Group&, std::string_view) { ++n; });
  return n;
}

constexpr std::size_t kRows = CountRows();
static_assert(kRows == 154, "the command table has 154 rows");

// The name points into the group's literal and the bounds stay in the group, so sorting moves just
// a view and a pointer.
struct Row {
  std::string_view name;
  const Group* group = nullptr;
};

constexpr std::array<Row, kRows> SortedRows() {
  std::array<Row, kRows> rows{};
  std::size_t i = 0;
  ForEachName([&](const Group& g, std::string_view name) { rows[i++] = {name, &g}; });
  // This byte order must stay the one that redisCmdMapType::find searches by, or its binary search
  // would miss rows.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}

constexpr std::array<Row, kRows> kSortedRows = SortedRows();

constexpr bool NamesUniqueAndLowerCase() {
  for (std::size_t i = 0; i < kRows; ++i) {
    // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && kSortedRows[i - 1].name == kSortedRows[i].name) return false;
    for (char c : kSortedRows[i].name) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}
static_assert(NamesUniqueAndLowerCase(), "every command is listed once, in lower case");

constexpr std::size_t PoolSize() {
  std::size_t n = 0;
  // The clamp makes a row without a list add nothing; its -1 would otherwise shrink the pool.
  for (const Row& r : kSortedRows) n += static_cast<std::size_t>(std::max(r.group->digest.count, 0));
  return n;
}

// Every row's positions, one slice per row in table order.
constexpr std::array<int, PoolSize()> kPositionPool = [] {
  std::array<int, PoolSize()> pool{};
  std::size_t off = 0;
  // The slices in kEntries are found by adding up the same counts over the same rows, so both
  // loops must keep this order. The pool begins with append's 0 at index 0, bitcount's 0 at index
  // 1 and bitop's 0, 1, 2, 3 at 2 to 5; auth, bgrewriteaof and bgsave lie between them and take no
  // space.
  for (const Row& r : kSortedRows) {
    for (int k = 0; k < r.group->digest.count; ++k) pool[off++] = r.group->digest.at[k];
  }
  return pool;
}();

// The linear search costs nothing at run time, as it is used only while the compiler builds
// kEntries.
constexpr const redisSubcmdType* SubcmdsOf(std::string_view name) {
  for (const SubcmdOwner& o : kSubcmdOwners) {
    if (o.command == name) return o.map;
  }
  return nullptr;
}

constexpr std::array<redisCmdEntry, kRows> kEntries = [] {
  std::array<redisCmdEntry, kRows> out{};
  std::size_t off = 0;
  for (std::size_t i = 0; i < kRows; ++i) {
    const Row& r = kSortedRows[i];
    out[i].name = r.name;
    out[i].cmd.minArgs = r.group->minArgs;
    out[i].cmd.maxArgs = r.group->maxArgs;
    out[i].cmd.subCmd = SubcmdsOf(r.name);
    // Rows without a list keep the optional empty and leave the offset where it is.
    if (r.group->digest.count >= 0) {
      out[i].cmd.digest = std::span<const int>(kPositionPool.data() + off, r.group->digest.count);
      off += static_cast<std::size_t>(r.group->digest.count);
    }
  }
  return out;
}();

// SubcmdsOf goes from rows to owners, so a misspelt owner would never be asked for and its map
// would silently drop out. This check goes the other way and turns that into a compile error.
constexpr bool EverySubcmdOwnerIsARow() {
  for (const SubcmdOwner& o : kSubcmdOwners) {
    bool found = false;
    for (const Row& r : kSortedRows) found = found || r.name == o.command;
    if (!found) return false;
  }
  return true;
}
static_assert(EverySubcmdOwnerIsARow(), "every command with subcommands has a row");

// The one-byte views in kLowerCasePairs point into these two arrays, which must therefore outlive
// them.
constexpr char kCapitals[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kSmalls[] = "abcdefghijklmnopqrstuvwxyz";

// "A", "a", "B", "b", ... "Z", "z".
constexpr std::array<std::string_view, 52> kLowerCasePairs = [] {
  std::array<std::string_view, 52> p{};
  for (std::size_t i = 0; i < 26; ++i) {
    p[2 * i] = std::string_view(&kCapitals[i], 1);
    p[2 * i + 1] = std::string_view(&kSmalls[i], 1);
  }
  return p;
}();

}  // namespace

// With constinit these objects are complete before any code runs, so initialisers in other source
// files can use them whatever their order.
constinit const redisCmdMapType redisCmdMap{kEntries};
constinit const ByteReplacer lowerCaseReplacer{kLowerCasePairs};
constinit std::atomic<DigestFlags> redisDigestFlags{1};

// The result points into the constant entry array and stays valid for the whole run.
const redisSubcmdEntry* redisSubcmdType::find(std::string_view name) const {
  for (const redisSubcmdEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const redisCmdType* redisCmdMapType::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const redisCmdEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound yields the first name not less than the key, which may be a different one: "geta"
  // lands on "getbit". Only equality makes it a hit, and a key beyond the last row gives end,
  // which must not be dereferenced.
  if (it == rows_.end() || it->name != name) return nullptr;
  return &it->cmd;
}

std::string ByteReplacer::Replace(std::string_view text) const {
  std::string out(text);
  // Where char is signed, a byte above 0x7F would index before the table without the cast.
  for (char& c : out) c = table_[static_cast<unsigned char>(c)];
  return out;
}

void Init() { redisDigestFlags.exchange(1); }

}  // namespace ks::digest::redis
