/*
 * Defines the package's current level, constant-initialized so no code runs at start.
 */
#include "proto/mysql/digestlevel/digestlevel.h"

namespace ks::mysql::digestlevel {

constinit Level currentLevel;

}  // namespace ks::mysql::digestlevel
