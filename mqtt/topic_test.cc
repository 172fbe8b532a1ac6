// Topic filter validation, routing form and matching.
#include "mqtt/topic.h"

#include <string>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

// Table-driven checks of the four topic functions: validation of filters and of topic names, the
// routing form, and matching. Each test walks its own table and shares nothing with the others.
// Validators are compared through the error's text, where an empty text means the input was
// accepted.
TEST(TopicTest, ValidateFilter) {
  // filter is a std::string with an explicit length where needed, since a NUL would end a C string
  // early. The rows also pin the order of the checks. In "a/#b" the first "#" is at index 2 of 4
  // bytes, so it fails as not last; in "a/b#" it is the final byte and passes that check, then
  // fails because its level "b#" is longer than one character. "+#" reports the multi-level error
  // because "#" is looked for before "+".
  const struct {
    std::string filter;
    const char* want;  // "" for valid
  } cases[] = {
      {"", "invalid Topic; empty string"},
      {"a/#/b", "invalid Topic; multi-level wildcard must be last level"},
      {"#/a", "invalid Topic; multi-level wildcard must be last level"},
      {"a/#b", "invalid Topic; multi-level wildcard must be last level"},
      {"a/b#", "invalid Topic; multi-level wildcard must be a whole level"},
      {"#a/b#", "invalid Topic; multi-level wildcard must be last level"},
      {"a+", "invalid Topic; single-level wildcard must be a whole level"},
      {"a/+b/c", "invalid Topic; single-level wildcard must be a whole level"},
      {"++", "invalid Topic; single-level wildcard must be a whole level"},
      {"+#", "invalid Topic; multi-level wildcard must be a whole level"},
      {std::string("a\0b", 3), "invalid Topic; contains a NUL character"},
      {std::string(65536, 'a'), "invalid Topic; longer than 65535 bytes"},
      {std::string(65535, 'a'), ""},
      {"a/\xff", "invalid Topic; not valid UTF-8"},
      {"a/\xc3", "invalid Topic; not valid UTF-8"},            // cut short
      {"\xc3\x28", "invalid Topic; not valid UTF-8"},          // bad follower
      {"\xc0\xaf", "invalid Topic; not valid UTF-8"},          // overlong "/"
      {"\xe0\x80\xaf", "invalid Topic; not valid UTF-8"},      // overlong "/"
      {"\xed\xa0\x80", "invalid Topic; not valid UTF-8"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid Topic; not valid UTF-8"},  // > U+10FFFF
      {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x9a\x97", ""},
      {"\xf4\x8f\xbf\xbf", ""},  // U+10FFFF
      {"a/#", ""},
      {"#", ""},
      {"+/a/+", ""},
      {"+/+/#", ""},
      {"a", ""},
      {"/", ""},
      {"//", ""},
      {"$share/g/a/#", ""},
  };
  for (const auto& c : cases) {
    // Cut to 20 bytes so that the 65536-byte row does not flood the failure output.
    SCOPED_TRACE(c.filter.substr(0, 20));
    EXPECT_EQ(ValidateFilter(c.filter).Text(), c.want);
  }
}

TEST(TopicTest, ValidateTopicName) {
  // Unlike in a filter, a wildcard is refused wherever it stands, so "a/+" fails here though it
  // would be a valid filter. The 65535 and 65536 byte rows sit on either side of the length limit.
  const struct {
    std::string topic;
    const char* want;  // "" for valid
  } cases[] = {
      {"", "invalid Topic; empty string"},
      {"a/+", "invalid Topic; wildcards are not allowed in a topic name"},
      {"a/#", "invalid Topic; wildcards are not allowed in a topic name"},
      {"a+b", "invalid Topic; wildcards are not allowed in a topic name"},
      {std::string("a\0", 2), "invalid Topic; contains a NUL character"},
      {std::string(65536, 'a'), "invalid Topic; longer than 65535 bytes"},
      {std::string(65535, 'a'), ""},
      {"a/\xff", "invalid Topic; not valid UTF-8"},
      {"caf\xc3\xa9", ""},
      {"a/b", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.substr(0, 20));
    EXPECT_EQ(ValidateTopicName(c.topic).Text(), c.want);
  }
}

TEST(TopicTest, RouteFilterDropsSharedPrefixes) {
  // "$share/nogroup" has no slash after the group, so there is no filter to extract and it comes
  // back whole. A prefix counts only at the very start, as the "a/$share/g/b" row shows.
  const struct {
    const char* filter;
    const char* want;
  } cases[] = {
      {"$share/group/a/b", "a/b"},
      {"$share/group/#", "#"},
      {"$queue/a/+", "a/+"},
      {"$share/nogroup", "$share/nogroup"},
      {"$SYS/broker", "$SYS/broker"},
      {"share/g/a", "share/g/a"},
      {"a/$share/g/b", "a/$share/g/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // The result is a view into c.filter, which outlives the comparison; the characters are
    // compared, not the pointers.
    EXPECT_EQ(RouteFilter(c.filter), c.want);
  }
}

TEST(TopicTest, Matches) {
  // An empty level is still a level: "a/+" matches "a/", whose second level is empty, but not "a",
  // which has none. For "a/#" against "a", the topic runs out after the first level, yet "#" is
  // tested before that shortage is noticed, so the parent matches.
  const struct {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a", "a/", false},
      {"a/", "a/", true},
      {"+", "a", true},
      {"+", "a/b", false},
      {"+", "", true},
      {"+/+", "/", true},
      {"a/+", "a/", true},
      {"a/+", "a", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/d", false},
      {"#", "a", true},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/#", "a", true},  // "#" includes the parent level
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"a/#", "b/a", false},
      {"+/#", "a/b", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"$SYS/+", "$SYS/x", true},
      {"a/b", "A/b", false},
  };
  for (const auto& c : cases) {
    // The first operand must be a std::string, because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want);
  }
}

}  // namespace
}  // namespace drivlet::mqtt
