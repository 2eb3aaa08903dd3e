/*
 * Registers the program's drivers by calling each driver package's register function in turn on
 * the same registry.
 */
#include "discover/service/builtin.h"

#include "discover/drivers/awsrds/awsrds.h"
#include "discover/drivers/cstar/cstar.h"
#include "discover/drivers/es/es.h"
#include "discover/drivers/manual/manual.h"
#include "discover/drivers/mongo/mongo.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/postgres/postgres.h"
#include "discover/drivers/redis/redis.h"
#include "discover/service/registry.h"

namespace ks::discover {

// Each driver package contributes one call here: Register<Driver>(registry).
void RegisterAllDrivers(Registry& registry) {
  // The registry keeps its entries sorted by name, so the order of these calls does not affect
  // listings or rounds. A repeated name panics there.
  manual::RegisterManual(registry);
  awsrds::RegisterAwsRds(registry);
  mysql::RegisterMySQL(registry);
  postgres::RegisterPostgres(registry);
  mongo::RegisterMongo(registry);
  es::RegisterES(registry);
  cstar::RegisterCstar(registry);
  redis::RegisterRedis(registry);
}

}  // namespace ks::discover
