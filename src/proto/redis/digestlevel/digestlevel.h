// The digest level of Redis commands, turned into the option bits of the Redis digest
// (digest::redis::redisDigestFlags).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/digest/redis/command_table.h"

namespace ks::redis::digestlevel {

// A digest level; 0 is the level that Reset restores.
class Level {
 public:
  constexpr Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  int64_t Get() const { return level_.load(); }
  // Sets the level to 0 and redisDigestFlags to the bits of level 0 (1).
  void Reset();
  // Raises the level by one and sets redisDigestFlags to the bits of the new level; false (and
  // nothing changed) when the level is already the highest one.
  bool Increase();

 private:
  std::atomic<int64_t> level_{0};
};

// The option bits of the levels: level 0 gives 1, level 1 gives 4.
inline constexpr digest::redis::DigestFlags levelFlagsTable[2] = {1, 4};

// The current level, 0 from start.
extern Level currentLevel;

}  // namespace ks::redis::digestlevel
