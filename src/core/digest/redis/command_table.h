// The static knowledge that a digest of Redis commands works from: one row per command with its
// bounds on the number of arguments, the positions of the arguments that the digest treats
// specially and the subcommands the command takes; the case folder for command names; and the
// option bits of the Redis digest.
//
// The table and the case folder are constant data, laid out by the compiler: nothing is built at
// start, nothing ever changes them, and readers need no lock. Only the option bits change, and
// only through atomic 32-bit exchanges.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ks::digest::redis {

// The options of the Redis digest. The values that occur in this program are 1 and 4.
using DigestFlags = uint32_t;

// The maxArgs of a command whose number of arguments has no upper bound.
inline constexpr uint32_t kUnbounded = 0xFFFFFFFF;

struct redisSubcmdEntry {
  std::string_view name;
  int value = 0;
};

// The subcommands of one command, in the order they were added. Every value is 1; one name may be
// the empty text ("command" has such an entry).
class redisSubcmdType {
 public:
  constexpr explicit redisSubcmdType(std::span<const redisSubcmdEntry> entries) : entries_(entries) {}

  constexpr std::size_t size() const { return entries_.size(); }
  constexpr auto begin() const { return entries_.begin(); }
  constexpr auto end() const { return entries_.end(); }
  // The entry of the subcommand, compared byte for byte; nullptr when the command has none such.
  const redisSubcmdEntry* find(std::string_view name) const;

 private:
  std::span<const redisSubcmdEntry> entries_;
};

// One row of the table.
struct redisCmdType {
  const redisSubcmdType* subCmd = nullptr;  // nullptr (no map) for a command without subcommands
  uint32_t minArgs = 0;  // the least number of arguments after the command name
  uint32_t maxArgs = 0;  // the greatest number of arguments after the command name, or kUnbounded
  // Argument positions, zero-based over the arguments after the command name (the ones minArgs and
  // maxArgs count). -1 only ever stands alone. Absent for rows without a list, never empty. Each
  // row's list has storage of its own.
  std::optional<std::span<const int>> digest;
};

struct redisCmdEntry {
  std::string_view name;  // lower case
  redisCmdType cmd;
};

// The command table: its rows sorted by name.
class redisCmdMapType {
 public:
  constexpr explicit redisCmdMapType(std::span<const redisCmdEntry> rows) : rows_(rows) {}

  constexpr std::size_t size() const { return rows_.size(); }
  constexpr auto begin() const { return rows_.begin(); }
  constexpr auto end() const { return rows_.end(); }
  // The row of the command, compared byte for byte: fold the name with lowerCaseReplacer first
  // ("GET" is no key). nullptr for a command the table does not know.
  const redisCmdType* find(std::string_view name) const;

 private:
  std::span<const redisCmdEntry> rows_;
};

// A byte-for-byte text replacer: each byte that is the old text of a pair becomes the pair's new
// text; every other byte passes unchanged, so the length never changes.
class ByteReplacer {
 public:
  // oldnew holds pairs of one-byte texts, old first.
  constexpr explicit ByteReplacer(std::span<const std::string_view> oldnew) {
    for (std::size_t i = 0; i < table_.size(); ++i) table_[i] = static_cast<char>(i);
    for (std::size_t i = 0; i + 1 < oldnew.size(); i += 2) {
      table_[static_cast<unsigned char>(oldnew[i][0])] = oldnew[i + 1][0];
    }
  }
  std::string Replace(std::string_view text) const;

 private:
  std::array<char, 256> table_{};
};

// The command table, 154 rows.
extern const redisCmdMapType redisCmdMap;
// Folds a name to the form of the table's keys: the 26 ASCII capitals to their small letters.
extern const ByteReplacer lowerCaseReplacer;
// The options of the Redis digest, 1 from start; the Redis digest level replaces them. Written
// only with exchange, read with load.
extern std::atomic<DigestFlags> redisDigestFlags;

// The package's start-up: stores 1 into redisDigestFlags. Run once, by the query-capture
// library's start-up (querycapture::Initialize), after that of the statement digester.
void Init();

}  // namespace ks::digest::redis
