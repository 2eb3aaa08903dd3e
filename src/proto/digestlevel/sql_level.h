// The digest levels of an SQL package (MySQL, PostgreSQL): how coarsely its statements are
// digested, turned into the statement digest flags that a caller hands to the digester (the
// digester reads no level itself). Each package instantiates SqlLevel with a tag of its own, so
// each has its own level state, flags and lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "core/digest/digest.h"

namespace ks::proto::digestlevel {

// The flag sets of the levels: level 0 none; level 1 strips the select, update and insert column
// lists (0x2a0).
inline constexpr digest::SqlDigestFlags kSqlLevelFlags[2] = {
    0, digest::kStripSelectColumns | digest::kStripUpdateColumns | digest::kStripInsertColumns};
static_assert(kSqlLevelFlags[1] == 0x2a0);

// A digest level of the package Tag; 0 is the level that Reset restores.
template <class Tag>
class SqlLevel {
 public:
  constexpr SqlLevel() = default;
  SqlLevel(const SqlLevel&) = delete;
  SqlLevel& operator=(const SqlLevel&) = delete;

  int64_t Get() const { return level_.load(); }
  // Sets the level to 0 and the package's flags (Flags) to those of level 0: none.
  void Reset() {
    level_.store(0);
    std::unique_lock lock(Mu());
    flags_ = kSqlLevelFlags[level_.load()];
  }
  // Raises the level by one and sets the package's flags to those of the new level; false (and
  // nothing changed) when the level is already the highest one.
  bool Increase() {
    std::unique_lock lock(Mu());
    int64_t next = level_.load() + 1;
    if (next < 1 || next >= static_cast<int64_t>(std::size(kSqlLevelFlags))) return false;
    level_.store(next);
    flags_ = kSqlLevelFlags[next];
    return true;
  }
  // The package's flags (0 from start), read under the package lock.
  static digest::SqlDigestFlags Flags() {
    std::shared_lock lock(Mu());
    return flags_;
  }

 private:
  // Guards flags_. Made on first use, so that nothing is built at start.
  static std::shared_mutex& Mu() {
    static std::shared_mutex mu;
    return mu;
  }
  static constinit inline digest::SqlDigestFlags flags_ = 0;
  std::atomic<int64_t> level_{0};
};

}  // namespace ks::proto::digestlevel
