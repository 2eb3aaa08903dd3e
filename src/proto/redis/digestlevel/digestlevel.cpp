#include "proto/redis/digestlevel/digestlevel.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace ks::redis::digestlevel {

namespace {

// Held around every change of redisDigestFlags. Made on first use, so that nothing is built at
// start.
std::shared_mutex& Mu() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

constinit Level currentLevel;

void Level::Reset() {
  std::unique_lock lock(Mu());
  level_.store(0);
  digest::redis::redisDigestFlags.exchange(levelFlagsTable[0]);
}

bool Level::Increase() {
  std::unique_lock lock(Mu());
  int64_t next = level_.load() + 1;
  if (next < 1 || next >= static_cast<int64_t>(std::size(levelFlagsTable))) return false;
  level_.store(next);
  digest::redis::redisDigestFlags.exchange(levelFlagsTable[next]);
  return true;
}

}  // namespace ks::redis::digestlevel
