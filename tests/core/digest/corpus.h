// Real SQL for the digester's tests, fuzzer seeds and benchmark: the statements of the test
// scripts of MariaDB (Debian's mariadb-test-data) and of PostgreSQL's extension scripts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ks::digest::testing {

struct Corpus {
  std::vector<std::string> mysql;  // from the MariaDB test scripts
  std::vector<std::string> pgsql;  // from the PostgreSQL extension scripts
  std::string missing;             // what could not be found, for a skip message
};

// Loads statements from files spread evenly over the sorted file lists until about maxBytes of
// each dialect are read (0: everything).
Corpus LoadCorpus(size_t maxBytes);

// Splits a script into statements at its delimiter (";" or what a "delimiter" line sets);
// lines of test-runner commands ("--" at the start) and "#" comment lines are left out.
std::vector<std::string> SplitStatements(const std::string& script);

}  // namespace ks::digest::testing
