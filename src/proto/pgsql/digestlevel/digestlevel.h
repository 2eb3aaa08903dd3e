// The digest level of PostgreSQL statements (see proto/digestlevel/sql_level.h).
#pragma once

#include "proto/digestlevel/sql_level.h"

namespace ks::pgsql::digestlevel {

struct Package;
// A digest level; 0 is the level that Reset restores.
using Level = proto::digestlevel::SqlLevel<Package>;

// The flag sets of the levels: level 0 none; level 1 strips the select, update and insert column
// lists (0x2a0).
inline constexpr const auto& levelFlagsTable = proto::digestlevel::kSqlLevelFlags;

// The current level, 0 from start.
extern Level currentLevel;

// The flags of the current level (0 from start), read under the package lock.
inline digest::SqlDigestFlags LevelDigestFlags() { return Level::Flags(); }

}  // namespace ks::pgsql::digestlevel
