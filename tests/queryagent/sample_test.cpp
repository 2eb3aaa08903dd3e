/*
 * Checks how ApplyCommentsToSample rewrites a query sample from its comments, steered by the
 * shared variables commentsOnlySampling and commentsRegexp. Each case sets both through a scoped
 * CommentsOnly object, calls the function, then compares the returned flag and the text changed in
 * place. The cases rely on that object's destructor to put the variables back to off and no
 * pattern.
 */
#include "queryagent/sample.h"

#include <gtest/gtest.h>

namespace ks::queryagent {
namespace {

// Turns the rule on with the pattern (none when empty) for one test.
class CommentsOnly {
 public:
  explicit CommentsOnly(bool on, std::shared_ptr<const digest::Regexp> re = nullptr) {
    commentsOnlySampling = on;
    commentsRegexp = std::move(re);
  }
  ~CommentsOnly() {
    commentsOnlySampling = false;
    commentsRegexp = nullptr;
  }
};

std::shared_ptr<const digest::Regexp> Compile(const char* pattern) {
  auto [re, err] = digest::Regexp::Compile(pattern);
  return re;
}

TEST(CommentsToSample, OffOrEmptyTextLeavesTheTextAlone) {
  // With an empty text the result is the same whether the rule is on or off: false, and no
  // comments copied in.
  for (bool on : {false, true}) {
    CommentsOnly rule(on);
    std::string empty;
    EXPECT_FALSE(ApplyCommentsToSample(empty, "/* a */"));
    EXPECT_EQ(empty, "");
  }
  CommentsOnly off(false);
  std::string text = "select 1 /* a */";
  EXPECT_FALSE(ApplyCommentsToSample(text, "/* a */"));
  EXPECT_EQ(text, "select 1 /* a */");
}

TEST(CommentsToSample, WithoutAPatternTheCommentsBecomeTheSample) {
  CommentsOnly rule(true);
  std::string text = "select 1";
  EXPECT_TRUE(ApplyCommentsToSample(text, ""));
  EXPECT_EQ(text, "");

  // A lone \xff byte is not valid UTF-8, so this shows the comments are copied byte for byte.
  text = "select 1 /* app=web \xff */";
  const std::string comments = "/* app=web \xff */";
  EXPECT_TRUE(ApplyCommentsToSample(text, comments));
  EXPECT_EQ(text, comments);
}

TEST(CommentsToSample, APatternsMatchIsClosedAsABlockComment) {
  const struct {
    const char* pattern;
    const char* comments;
    const char* sample;
  } cases[] = {
      {"app=[a-z]+", "/* app=web user=7 */", "/* app=web */"},       // neither end
      {"/\\* app=[a-z]+", "/* app=web user=7 */", "/* app=web */"},  // begins with "/*"
      {"user=7 \\*/", "/* app=web user=7 */", "/* user=7 */"},       // ends with "*/"
      {"/\\*.*\\*/", "/* app=web */", "/* app=web */"},              // both
      {"/\\*", "/* app=web */", "/* */"},                            // exactly "/*"
      {"\\*/", "/* app=web */", "/* */"},                            // exactly "*/"
      {"[0-9]+", "/* a=1 b=22 */", "/* 1 */"},                      // the leftmost match
      {"zzz", "/* app=web */", ""},                                  // no match
      {"x*", "/* app=web */", ""},                                   // only the empty text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    CommentsOnly rule(true, Compile(c.pattern));
    // A null pointer is also the setting for no pattern, under which the whole comments become the
    // sample; a pattern that failed to compile must therefore stop the test here.
    ASSERT_NE(commentsRegexp, nullptr);
    std::string text = "select 1";
    std::string comments = c.comments;
    EXPECT_TRUE(ApplyCommentsToSample(text, comments));
    EXPECT_EQ(text, c.sample);
    EXPECT_EQ(comments, c.comments);
  }
  CommentsOnly rule(true, Compile("app"));
  std::string text = "select 1";
  // Empty comments clear the text under a pattern too, and still count as applied.
  EXPECT_TRUE(ApplyCommentsToSample(text, ""));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace ks::queryagent
