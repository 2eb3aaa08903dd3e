// The agent and driver lists and the two catalogue listings.
#include "app/lists/lists.h"

#include <gtest/gtest.h>

#include "discover/service/registry.h"

namespace ks::app {
namespace {

using Names = std::vector<std::string>;

struct Nop : discover::Driver {
  void Discover() override {}
};

// What a listing writes.
std::string Listing(void (*show)(const discover::Registry&, std::FILE*), const discover::Registry& r) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  show(r, f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

TEST(Lists, NoDriver) {
  discover::Registry none;
  EXPECT_EQ(Listing(ShowAllAgents, none), "ks-aggregator\nks-os-metrics\n");
  EXPECT_EQ(Listing(ShowAllDrivers, none), "");
  SetupDrivers(none);
  EXPECT_TRUE(OtherAgents().empty());
  EXPECT_TRUE(DiscoveryDrivers().empty());
  EXPECT_EQ(KnownAgents(), OsAgents());
  EXPECT_EQ(OsAgents(), (Names{"ks-steward", "ks-aggregator", "ks-os-metrics"}));
}

TEST(Lists, DriversInUseAndTheCatalogue) {
  discover::Registry r;
  r.RegisterDriver("mysql", std::make_shared<Nop>(), {"ks-mysql-query", "ks-mysql-metrics"}, {}, false);
  r.RegisterDriver("Manual", std::make_shared<Nop>(), {"Ks-manual", "ks-mysql-metrics"}, {}, false);
  // Hidden and off: in the catalogue only.
  r.RegisterDriver("es", std::make_shared<Nop>(), {"ks-es-metrics", "ks-steward"}, {}, true);

  SetupDrivers(r);
  // Sorted by bytes: upper case first.
  EXPECT_EQ(DiscoveryDrivers(), (Names{"Manual", "mysql"}));
  EXPECT_EQ(OtherAgents(), (Names{"Ks-manual", "ks-mysql-metrics", "ks-mysql-query"}));
  EXPECT_EQ(KnownAgents(), (Names{"ks-steward", "ks-aggregator", "ks-os-metrics", "Ks-manual", "ks-mysql-metrics",
                                  "ks-mysql-query"}));

  EXPECT_EQ(Listing(ShowAllDrivers, r), "Manual\nes\nmysql\n");
  // This program is listed only because a driver declares it.
  EXPECT_EQ(Listing(ShowAllAgents, r),
            "Ks-manual\nks-aggregator\nks-es-metrics\nks-mysql-metrics\nks-mysql-query\nks-os-metrics\nks-steward\n");
}

}  // namespace
}  // namespace ks::app
