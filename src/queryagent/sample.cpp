/*
 * Rewrites a query's sample text in place from its collected comments, steered by two globals, and
 * holds an option value and an id set that Init creates. The accessors dereference their optionals
 * unchecked, so calling one before Init is undefined behaviour.
 */
#include "queryagent/sample.h"

#include <optional>

namespace ks::queryagent {

bool commentsOnlySampling = false;
std::shared_ptr<const digest::Regexp> commentsRegexp;

namespace {

constinit std::optional<config::StringChoose> autoChoice;
constinit std::optional<std::set<uint64_t>> idSet;

}  // namespace

bool ApplyCommentsToSample(std::string& text, std::string_view comments) {
  if (!commentsOnlySampling || text.empty()) return false;
  if (comments.empty()) {
    text.clear();
    return true;
  }
  // Without a pattern the comments are copied as they stand, with no delimiters added.
  if (!commentsRegexp) {
    text.assign(comments);
    return true;
  }
  std::optional<std::string_view> match = commentsRegexp->Find(comments);
  if (!match || match->empty()) {
    text.clear();
    return true;
  }
  std::string sample;
  if (!match->starts_with("/*")) sample = "/* ";
  sample += *match;
  if (!sample.ends_with("*/")) sample += " */";
  text = std::move(sample);
  return true;
}

const config::StringChoose& AutoChoice() { return *autoChoice; }
const std::set<uint64_t>& IdSet() { return *idSet; }

void Init() {
  autoChoice.emplace(config::NewStringChoose("auto", {"false", "true"}));
  idSet.emplace();
}

}  // namespace ks::queryagent
