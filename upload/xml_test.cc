/*
 * Checks ParseXml with tables of inputs, comparing accepted documents through the flattened form
 * from Shape and refused ones by their full error text, offset included. A change to the wording,
 * or to where the cursor stops, therefore breaks the second table.
 */
#include "upload/xml.h"

#include <gtest/gtest.h>

namespace drivlet::upload {
namespace {

// The element tree in a short form: name{text|child...}.
std::string Shape(const XmlElement& e) {
  // The text comes before the children whatever their order in the source, so a child b followed
  // by the text t gives a{t|b{}}.
  std::string out = e.name + "{" + e.text;
  for (const auto& c : e.children) out += "|" + Shape(c);
  return out + "}";
}

// In the entity case &#65; is A, &#x42; is 66 and so B, and &#xe9; becomes the two UTF-8 bytes c3
// a9.
TEST(XmlTest, ReadsTheStorageReplies) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"<a/>", "a{}"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x</a>\n", "a{x}"},
      {"<a b=\"1\" c='2'><d>e</d></a>", "a{|d{e}}"},
      {"<ETag>&quot;9b2c&quot;</ETag>", "ETag{\"9b2c\"}"},
      {"<k>&lt;&gt;&amp;&apos;&#65;&#x42;&#xe9;</k>", "k{<>&'AB\xc3\xa9}"},
      {"<k><![CDATA[<not a tag> & x]]></k>", "k{<not a tag> & x}"},
      {"<a><!-- note --><b/>t<?pi x?></a>", "a{t|b{}}"},
      {"<s3:a xmlns:s3=\"u\"><s3:b>1</s3:b></s3:a>", "s3:a{|s3:b{1}}"},
      {"<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<Contents><Key>a/b.jpg</Key><Size>6</Size></Contents>"
       "<IsTruncated>false</IsTruncated></ListBucketResult>",
       "ListBucketResult{|Contents{|Key{a/b.jpg}|Size{6}}|IsTruncated{false}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [xml, err] = ParseXml(c.in);
    // Leaves the test at the first refused input, with the parser's message in the output.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Shape(xml), c.want);
  }
}

TEST(XmlTest, RefusesWhatIsNotOneWellFormedElement) {
  std::string deep;
  // Forty open tags of three bytes: the 33rd passes the limit of 32 and starts at byte 32 * 3 =
  // 96, the offset expected below.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  const struct {
    // A std::string, since the input with a NUL byte needs its explicit length of 10; taken as a
    // plain literal it would end at the NUL.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "xml: no root element at byte 0"},
      {"  \n", "xml: no root element at byte 3"},
      {"text", "xml: text outside the root at byte 0"},
      {"<a></b>", "xml: mismatched end tag at byte 6"},
      {"<a>", "xml: unclosed element at byte 3"},
      {"<a/><b/>", "xml: second root element at byte 4"},
      {"<1a/>", "xml: bad element name at byte 1"},
      {"<a b=1/>", "xml: unquoted attribute value at byte 5"},
      {"<a b=\"1/>", "xml: unclosed attribute value at byte 6"},
      {"<a>&nbsp;</a>", "xml: unknown entity at byte 3"},
      {"<a>&#x110000;</a>", "xml: character reference outside Unicode at byte 3"},
      {"<a>&#0;</a>", "xml: character reference outside Unicode at byte 3"},
      {"<a>&#xd800;</a>", "xml: character reference outside Unicode at byte 3"},
      {"<a>&amp</a>", "xml: unterminated entity at byte 3"},
      {std::string("<a>x\0y</a>", 10), "xml: NUL byte at byte 4"},
      {"<a><![CDATA[x</a>", "xml: unclosed CDATA at byte 3"},
      {"<!DOCTYPE a><a/>", "xml: document type declarations not read at byte 0"},
      {deep, "xml: nesting too deep at byte 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [xml, err] = ParseXml(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(XmlTest, ChildTextIsEmptyForAMissingChild) {
  auto [xml, err] = ParseXml("<Error><Code>NoSuchKey</Code></Error>");
  ASSERT_FALSE(err);
  EXPECT_EQ(xml.ChildText("Code"), "NoSuchKey");
  EXPECT_EQ(xml.ChildText("Message"), "");
  // ChildText gives the same result for a missing child and one without text; the null from Child
  // tells them apart.
  EXPECT_EQ(xml.Child("Message"), nullptr);
}

}  // namespace
}  // namespace drivlet::upload
