// The routing table and the pending-request store.
#include "mqtt/session.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

// A handler that only carries a name, so tests can tell handlers apart.
struct Named {
  std::string name;
  void operator()(Client&, const Message&) const {}
};

// The names of the handlers Match gives for topic, in order.
std::vector<std::string> Route(const Routes& routes, std::string_view topic) {
  std::vector<std::string> names;
  for (const auto& h : routes.Match(topic)) {
    names.push_back(h->target<Named>()->name);
  }
  return names;
}

TEST(RoutesTest, MatchesInRegistrationOrder) {
  Routes routes;
  routes.Add("a/#", 0, Named{"hash"});
  routes.Add("a/b", 1, Named{"exact"});
  routes.Add("+/b", 0, Named{"plus"});
  routes.Add("$share/g/a/b", 0, Named{"shared"});
  routes.Add("$queue/c", 0, Named{"queued"});

  using V = std::vector<std::string>;
  EXPECT_EQ(Route(routes, "a/b"), (V{"hash", "exact", "plus", "shared"}));
  EXPECT_EQ(Route(routes, "c"), (V{"queued"}));
  EXPECT_EQ(Route(routes, "$share/g/a/b"), V{});
  EXPECT_EQ(Route(routes, "x/y"), V{});

  auto subs = routes.Subscriptions();
  ASSERT_EQ(subs.size(), 5u);
  EXPECT_EQ(subs[1].filter, "a/b");
  EXPECT_EQ(subs[1].qos, 1);
  EXPECT_EQ(subs[3].filter, "$share/g/a/b");  // sent to the broker as given
}

TEST(RoutesTest, ReplacingKeepsThePlace) {
  Routes routes;
  routes.Add("a", 0, Named{"first"});
  routes.Add("#", 0, Named{"all"});
  routes.Add("a", 2, Named{"second"});
  EXPECT_EQ(Route(routes, "a"), (std::vector<std::string>{"second", "all"}));
  auto subs = routes.Subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].filter, "a");
  EXPECT_EQ(subs[0].qos, 2);
}

TEST(RoutesTest, RemoveRegistrationSparesANewerHandler) {
  Routes routes;
  uint64_t old = routes.Add("a", 0, Named{"old"});
  uint64_t current = routes.Add("a", 0, Named{"new"});
  EXPECT_NE(old, current);
  routes.RemoveRegistration("a", old);
  EXPECT_EQ(Route(routes, "a"), std::vector<std::string>{"new"});
  routes.RemoveRegistration("a", current);
  EXPECT_TRUE(routes.Match("a").empty());
}

TEST(PendingRequestsTest, IdsAreUniqueUntilExhausted) {
  PendingRequests pending;
  std::set<uint16_t> ids;
  for (int i = 0; i < 65535; ++i) {
    auto id = pending.Add(PendingRequest{});
    ASSERT_TRUE(id.has_value()) << i;
    ASSERT_NE(*id, 0);
    ASSERT_TRUE(ids.insert(*id).second) << *id;
  }
  EXPECT_FALSE(pending.Add(PendingRequest{}).has_value());

  // A freed id is the only one left, so it is handed out again.
  ASSERT_TRUE(pending.Take(300).has_value());
  EXPECT_FALSE(pending.Take(300).has_value());
  EXPECT_EQ(pending.Add(PendingRequest{}), std::optional<uint16_t>(300));
  EXPECT_EQ(pending.TakeAll().size(), 65535u);
  EXPECT_EQ(pending.Size(), 0u);
}

TEST(PendingRequestsTest, IdsSkipThoseInUseAfterWrapping) {
  PendingRequests pending;
  PendingRequest sub;
  sub.kind = PendingRequest::Kind::kSubscribe;
  sub.filter = "a";
  auto first = pending.Add(sub);
  ASSERT_EQ(first, std::optional<uint16_t>(1));
  for (int i = 2; i <= 65535; ++i) {
    auto id = pending.Add(PendingRequest{});
    ASSERT_TRUE(id);
    pending.Take(*id);
  }
  // Wrapped around: 1 is still waiting, so 2 comes next.
  EXPECT_EQ(pending.Add(PendingRequest{}), std::optional<uint16_t>(2));
  ASSERT_NE(pending.Find(1), nullptr);
  EXPECT_EQ(pending.Find(1)->filter, "a");
}

}  // namespace
}  // namespace drivlet::mqtt
