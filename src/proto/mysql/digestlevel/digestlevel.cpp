#include "proto/mysql/digestlevel/digestlevel.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace ks::mysql::digestlevel {

namespace {

static_assert(levelFlagsTable[1] == 0x2a0);

// Guards levelDigestFlags. Made on first use, so that nothing is built at start.
std::shared_mutex& Mu() {
  static std::shared_mutex mu;
  return mu;
}

constinit digest::SqlDigestFlags levelDigestFlags = 0;

}  // namespace

constinit Level currentLevel;

void Level::Reset() {
  level_.store(0);
  std::unique_lock lock(Mu());
  levelDigestFlags = levelFlagsTable[level_.load()];
}

bool Level::Increase() {
  std::unique_lock lock(Mu());
  int64_t next = level_.load() + 1;
  if (next < 1 || next >= static_cast<int64_t>(std::size(levelFlagsTable))) return false;
  level_.store(next);
  levelDigestFlags = levelFlagsTable[next];
  return true;
}

digest::SqlDigestFlags LevelDigestFlags() {
  std::shared_lock lock(Mu());
  return levelDigestFlags;
}

}  // namespace ks::mysql::digestlevel
