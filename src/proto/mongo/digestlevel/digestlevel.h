// The digest level of MongoDB operations: the last requested pair of sort and strip levels and the
// lowest digest level that allows both.
#pragma once

#include <atomic>
#include <cstdint>

namespace ks::mongo::digestlevel {

using SortType = uint8_t;
using StripType = uint8_t;

// A digest level, 0 to 2, or 3 when no level allows the requested pair; 0 is the level that Reset
// restores.
class Level {
 public:
  constexpr Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  int64_t Get() const { return level_.load(); }
  // Sets this level to 0, then requests the pair of level 0 (2, 2) with SetLevels, which sets
  // currentLevel, not this level.
  void Reset();
  // Raises the level by one up to the highest level, 2; false (and nothing changed) when it is
  // already there or above. The requested pair is left as it is.
  bool Increase();

 private:
  friend void SetLevels(SortType sort, StripType strip);
  std::atomic<int64_t> level_{0};
};

// The greatest sort and strip levels that the digest levels 0, 1 and 2 allow.
inline constexpr SortType sortTable[3] = {2, 3, 3};
inline constexpr StripType stripTable[3] = {2, 2, 3};

// The current level, 0 from start.
extern Level currentLevel;

// Records the pair (even when no level allows it) and sets currentLevel to the first level whose
// table entries are at least sort and strip, or 3 when none is.
void SetLevels(SortType sort, StripType strip);

// The last requested pair, (2, 2) from start.
SortType CurrentSort();
StripType CurrentStrip();

}  // namespace ks::mongo::digestlevel
