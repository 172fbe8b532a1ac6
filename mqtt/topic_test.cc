// Topic filter validation, routing form and matching.
#include "mqtt/topic.h"

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

TEST(TopicTest, ValidateFilter) {
  const struct {
    const char* filter;
    const char* want;  // "" for valid
  } cases[] = {
      {"", "invalid Topic; empty string"},
      {"a/#/b", "invalid Topic; multi-level wildcard must be last level"},
      {"#/a", "invalid Topic; multi-level wildcard must be last level"},
      {"a/#", ""},
      {"#", ""},
      {"+/a/+", ""},
      {"a", ""},
      {"/", ""},
      {"$share/g/a/#", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(ValidateFilter(c.filter).Text(), c.want);
  }
}

TEST(TopicTest, RouteFilterDropsSharedPrefixes) {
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
    EXPECT_EQ(RouteFilter(c.filter), c.want);
  }
}

TEST(TopicTest, Matches) {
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
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want);
  }
}

}  // namespace
}  // namespace drivlet::mqtt
