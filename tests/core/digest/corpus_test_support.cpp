/*
 * Collects real SQL statements from two fixed install directories, for tests that need realistic
 * input. LoadCorpus gets sorted path lists from Files, and Load then samples those files to stay
 * near a byte budget and passes each one through SplitStatements. A source that yields no files
 * leaves its list empty and adds a note to the corpus, so callers can skip instead of fail.
 */
#include "corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ks::digest::testing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Files(const fs::path& root, const std::string& ext, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A root that is absent or can't be read gives an empty list, not an exception.
  if (!fs::is_directory(root, ec)) return out;
  auto add = [&](const fs::directory_entry& e) {
    if (e.is_regular_file(ec) && e.path().extension() == ext) out.push_back(e.path());
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) add(*it);
  } else {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) add(*it);
  }
  // Directory iteration order is unspecified; sorting makes the sampling in Load pick the same
  // files on each run over the same tree.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Load(const std::vector<fs::path>& files, size_t maxBytes, std::vector<std::string>& out) {
  size_t total = 0;
  for (const fs::path& p : files) total += static_cast<size_t>(fs::file_size(p));
  // Rounded up, so the sample spreads over the whole list: 10,000,000 bytes against a budget of
  // 3,000,000 gives 4, and files 0, 4, 8 and so on are read. A budget of 0 means no limit.
  const size_t stride = maxBytes == 0 || total <= maxBytes ? 1 : (total + maxBytes - 1) / maxBytes;
  size_t read = 0;
  for (size_t k = 0; k < files.size(); k += stride) {
    for (std::string& s : SplitStatements(ReadFile(files[k]))) {
      read += s.size();
      out.push_back(std::move(s));
    }
    // Checked only after a whole file, so the output can pass the budget by part of the last file.
    if (maxBytes != 0 && read >= maxBytes) break;
  }
}

}  // namespace

std::vector<std::string> SplitStatements(const std::string& script) {
  std::vector<std::string> out;
  std::string delimiter = ";", cur;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
      if (!cur.empty()) cur += '\n';
      continue;
    }
    // These prefixes mark directives and comments only between statements; inside an unfinished
    // statement such a line is kept as its text.
    if (cur.empty() && (line.compare(b, 2, "--") == 0 || line[b] == '#' || line[b] == '\\')) continue;
    std::string head = line.substr(b, 10);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (cur.empty() && head.rfind("delimiter ", 0) == 0) {
      std::string d = line.substr(b + 10);
      d.erase(0, d.find_first_not_of(" \t"));
      d.erase(d.find_last_not_of(" \t\r") + 1);
      // "delimiter //;" and "DELIMITER ;//": the line itself ends with the old delimiter.
      if (d.size() > delimiter.size() && d.compare(d.size() - delimiter.size(), delimiter.size(), delimiter) == 0)
        d.resize(d.size() - delimiter.size());
      else if (d.size() > 1 && d.back() == ';')
        d.pop_back();
      if (d.empty()) d = ";";
      delimiter = d;
      continue;
    }
    cur += line;
    cur += '\n';
    size_t e = cur.find_last_not_of(" \t\r\n");
    // The delimiter counts only at the end of a line, so "a; b;" on one line stays one statement.
    if (e != std::string::npos && e + 1 >= delimiter.size() &&
        cur.compare(e + 1 - delimiter.size(), delimiter.size(), delimiter) == 0) {
      cur.resize(e + 1 - delimiter.size());
      size_t s = cur.find_first_not_of(" \t\r\n");
      // Blank statements and those over 64 KiB are dropped.
      if (s != std::string::npos && cur.size() <= 65536) out.push_back(cur.substr(s));
      cur.clear();
    }
  }
  // Text after the last delimiter is not returned.
  return out;
}

Corpus LoadCorpus(size_t maxBytes) {
  Corpus c;
  std::vector<fs::path> my = Files("/usr/share/mysql/mysql-test", ".test", true);
  std::vector<fs::path> pg;
  std::error_code ec;
  if (fs::is_directory("/usr/share/postgresql", ec)) {
    for (fs::directory_iterator it("/usr/share/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
      std::vector<fs::path> f = Files(it->path() / "extension", ".sql", false);
      pg.insert(pg.end(), f.begin(), f.end());
    }
  }
  if (my.empty()) c.missing += "MariaDB test scripts (mariadb-test-data) not installed; ";
  if (pg.empty()) c.missing += "PostgreSQL extension scripts (postgresql-15) not installed; ";
  Load(my, maxBytes, c.mysql);
  Load(pg, maxBytes, c.pgsql);
  return c;
}

}  // namespace ks::digest::testing
