#include "querycapture/initialize.h"

#include <mutex>

#include "core/digest/redis/command_table.h"
#include "queryagent/sample.h"

namespace ks::querycapture {

// The packages start in the order in which each one's start-up runs those of the packages it
// uses. What is constant data (laid out by the compiler, checked by static_assert where it is
// computed) needs no step and is only named here.
void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The digest levels, in the order mongo, mysql, pgsql, redis. Their levels, locks and flag
    // tables are constant data, as are the statement digester's settings that the SQL levels start
    // from. The Redis level starts from the Redis command table, whose rows and case folder are
    // constant data: only its option bits are stored.
    digest::redis::Init();
    // The sniffer and, below it, the capture glue: their values are constant data or made where
    // they are defined, depending on nothing else.
    // The CRC-64 table of the tag rates: constant data (queryagent/tagrate/crc64.h).
    // The sampling rule's own values.
    queryagent::Init();
    // The CQL decoder's start-up comes last, since it builds on everything above: its prepared
    // statement cache, known authenticators, error values and opcode table, and what its query
    // events need.
  });
}

}  // namespace ks::querycapture
