#include "proto/mongo/digestlevel/digestlevel.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace ks::mongo::digestlevel {

namespace {

// Guards the requested pair and the level that SetLevels derives from it. Made on first use, so
// that nothing is built at start.
std::shared_mutex& Mu() {
  static std::shared_mutex mu;
  return mu;
}

constinit SortType currentSort = 2;
constinit StripType currentStrip = 2;

constexpr int64_t kTopLevel = static_cast<int64_t>(std::size(sortTable)) - 1;

}  // namespace

constinit Level currentLevel;

void SetLevels(SortType sort, StripType strip) {
  std::unique_lock lock(Mu());
  currentSort = sort;
  currentStrip = strip;
  int64_t level = 0;
  while (level <= kTopLevel && (currentSort > sortTable[level] || currentStrip > stripTable[level])) ++level;
  currentLevel.level_.store(level);
}

void Level::Reset() {
  level_.store(0);
  SetLevels(sortTable[0], stripTable[0]);
}

bool Level::Increase() {
  std::unique_lock lock(Mu());
  int64_t level = level_.load();
  if (level < 0 || level >= kTopLevel) return false;
  level_.store(level + 1);
  return true;
}

SortType CurrentSort() {
  std::shared_lock lock(Mu());
  return currentSort;
}

StripType CurrentStrip() {
  std::shared_lock lock(Mu());
  return currentStrip;
}

}  // namespace ks::mongo::digestlevel
