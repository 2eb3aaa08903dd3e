// The digest level of PostgreSQL statements: how coarsely they are digested, turned into the set of
// statement digest flags that a caller hands to the digester (the digester reads no level itself).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/digest/digest.h"

namespace ks::pgsql::digestlevel {

// A digest level; 0 is the level that Reset restores.
class Level {
 public:
  constexpr Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  int64_t Get() const { return level_.load(); }
  // Sets the level to 0 and the package's flags (LevelDigestFlags) to those of level 0: none.
  void Reset();
  // Raises the level by one and sets the package's flags to those of the new level; false (and
  // nothing changed) when the level is already the highest one.
  bool Increase();

 private:
  std::atomic<int64_t> level_{0};
};

// The flag sets of the levels: level 0 none; level 1 strips the select, update and insert column
// lists (0x2a0).
inline constexpr digest::SqlDigestFlags levelFlagsTable[2] = {
    0, digest::kStripSelectColumns | digest::kStripUpdateColumns | digest::kStripInsertColumns};

// The current level, 0 from start.
extern Level currentLevel;

// The flags of the current level (0 from start), read under the package lock.
digest::SqlDigestFlags LevelDigestFlags();

}  // namespace ks::pgsql::digestlevel
