/*
 * Defines the process-wide level, initialized at compile time by constinit.
 */
#include "proto/pgsql/digestlevel/digestlevel.h"

namespace ks::pgsql::digestlevel {

constinit Level currentLevel;

}  // namespace ks::pgsql::digestlevel
