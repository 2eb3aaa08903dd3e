// The rule that reduces a query's sample text to the comments that its digest collected, and the
// package's other values.
//
// The package state is set before the capture threads start and only read afterwards; this
// program never turns the rule on.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/value.h"
#include "core/digest/digest.h"

namespace ks::queryagent {

// Turns the rule on (off from start).
extern bool commentsOnlySampling;
// When present, only the part of the comments that it selects goes into the sample (absent from
// start). It matches in linear time.
extern std::shared_ptr<const digest::Regexp> commentsRegexp;

// With the rule on and a non-empty text, replaces text by the comments (the digest's collected
// comments of the query, possibly empty), or by the leftmost match of commentsRegexp in them
// closed as a block comment ("/* " in front unless it begins with "/*", " */" behind unless it
// ends with "*/"); an empty match, no match or no comments leave the text empty. Returns true
// when it decided the sample, false (text untouched) when the rule does not apply.
bool ApplyCommentsToSample(std::string& text, std::string_view comments);

// The package's three-way option value ("auto", "false" or "true"; "auto" from start) and its set
// of 64-bit numbers (empty). Nothing in this program reads them. Valid after Init.
const config::StringChoose& AutoChoice();
const std::set<uint64_t>& IdSet();

// The package's start-up: makes the option value and the set. Run once, by the query-capture
// library's start-up (querycapture::Initialize), after the digest levels, the sniffer and the
// CRC-64 table.
void Init();

}  // namespace ks::queryagent
