// The package settings, the flags' text form and the delimiters option value.
#include "core/digest/digest.h"

namespace ks::digest {

int64_t maxQueryLen = 2147483583;
int64_t maxDigestLen = -1;
// Two bytes, the size that DelimitersFlag::Set also gives its value.
std::string defaultDelimiters = "= ";
std::vector<std::string> containsPatterns;
SqlDigestFlags containsFlags = 0;
std::vector<std::string> identifierPrefixes;
std::vector<std::string> digestCutMarkers;
TagNameSet ignoredTags;
std::shared_ptr<const Regexp> stripInsertRegexp;
std::shared_ptr<const Regexp> stripSelectRegexp;
std::shared_ptr<const Regexp> stripTablesRegexp;
std::shared_ptr<const Regexp> stripUpdateRegexp;
std::shared_ptr<const Regexp> stripWhereCondRegexp;

// Walks kNames in table order, so the text follows the table; a bit without an entry leaves no
// trace, and no flags give the empty string. kMysql with kAnsiQuotes gives "mysql | ansi_quotes".
std::string String(SqlDigestFlags flags) {
  static constexpr struct {
    SqlDigestFlags bit;
    const char* name;
  } kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string s;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!s.empty()) s += " | ";
    s += n.name;
  }
  return s;
}

core::Error DelimitersFlag::Set(std::string_view value) {
  // Rejected before value_ changes, so a failed Set keeps the earlier setting.
  if (value.size() > 2) return core::Error::New("too many delimiters provided");
  value_ = std::string(value);
  // Pads with blanks to exactly two bytes: "=" becomes "= " and an empty value becomes two blanks.
  value_.resize(2, ' ');
  return {};
}

void TagNameSet::Add(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  names_.insert(std::move(name));
}

void TagNameSet::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  names_.clear();
}

bool TagNameSet::Contains(std::string_view name) const {
  // A lookup locks as well, since Add or Clear on another thread could change the set under the
  // search.
  std::lock_guard<std::mutex> lock(mu_);
  return !names_.empty() && names_.find(name) != names_.end();
}

}  // namespace ks::digest
