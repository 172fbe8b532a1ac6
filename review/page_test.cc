/*
 * Builds record sets in memory, renders them to HTML and searches the text for strings that must
 * or must not be there. ComputeFigures derives the review page's figures from the same set, so no
 * set folder is written. The inputs put markup where plain text belongs, which makes each check
 * one of escaping or of leaving out.
 */
#include "review/page.h"

#include <gtest/gtest.h>

#include "review/set_data.h"

namespace drivlet::review {
namespace {

TEST(IsOwnImageTest, TakesOnlyTheSetsImageFiles) {
  const struct {
    const char* image;
    bool want;
  } cases[] = {
      {"images/000001.jpg", true},     {"images/1234567.jpg", true},
      {"../images/000001.jpg", false}, {"images/../../x.jpg", false},
      {"/etc/000001.jpg", false},      {"http://host/000001.jpg", false},
      {"images/x.jpg", false},         {"images/000001.jpg/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(IsOwnImage(c.image), c.want);
  }
}

TEST(ReviewPageTest, KeepsTextFromTheBusInsideItsPlace) {
  SetData set;
  set.name = "s1";
  Record r;
  r.index = 1;
  r.image = "images/000001.jpg";
  r.frameId = "</script><script>alert(1)</script>";
  r.receivedAtText = "2027-01-02T10:00:00Z";
  set.records.push_back(r);
  r.index = 2;
  // hasThumb is true for this record too, yet its image and thumb both come out null. The null
  // keeps its place, so position k still means the same record in both lists.
  r.image = "http://elsewhere/x.jpg";
  set.records.push_back(r);
  set.exclusions.push_back({1, 1, "<b>hand</b>", "t"});
  const std::string page =
      ReviewPage(set, ComputeFigures(set), "/data/set's", {true, true});
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert(1)"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>hand"), std::string::npos);
  EXPECT_NE(page.find("1 (&lt;b&gt;hand&lt;/b&gt;)"), std::string::npos);
  EXPECT_EQ(page.find("elsewhere"), std::string::npos);
  EXPECT_NE(page.find("\"image\":[\"images/000001.jpg\",null]"),
            std::string::npos);
  EXPECT_NE(page.find("\"thumb\":[\"thumbs/000001.jpg\",null]"),
            std::string::npos);
  EXPECT_NE(page.find("\"dir\":\"/data/set's\""), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
}

TEST(IndexPageTest, LinksTheSetsThatHaveAPage) {
  SetData a, b;
  a.name = "a";
  b.name = "b&c";
  const std::string page = IndexPage({a, b}, {{}, {}}, {true, false});
  EXPECT_NE(page.find("<a href=\"a/review.html\">a</a>"), std::string::npos);
  EXPECT_NE(page.find("<td>b&amp;c</td>"), std::string::npos);
  EXPECT_EQ(page.find("b&c/review.html"), std::string::npos);
}

}  // namespace
}  // namespace drivlet::review
