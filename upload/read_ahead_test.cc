/*
 * Tests the reading thread against real files in a temporary directory and the MD5 helpers against
 * fixed digests. The ReadAhead cases cover the order of the bodies, errors that arrive in place of
 * a body, and destruction before the list is used up.
 */
#include "upload/read_ahead.h"

#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

namespace drivlet::upload {
namespace {

TEST(ReadAheadTest, GivesEachFileWithItsDigestInOrder) {
  test::TempDir dir("readahead");
  std::vector<ReadAhead::Item> items;
  for (int i = 0; i < 20; ++i) {
    const std::string path = dir.File(std::to_string(i));
    // Length and letter both depend on i, so a body out of order or cut short cannot pass: file 19
    // is 1019 bytes of 't'.
    ASSERT_TRUE(test::WriteFile(path, std::string(1000 + i, 'a' + i % 26)));
    items.push_back({path, static_cast<std::uint64_t>(1000 + i)});
  }
  // A file shorter than its listed size, and one that is gone.
  items.push_back({dir.File("0"), 5000});
  items.push_back({dir.File("gone"), 10});
  ReadAhead ahead(items, 3);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    FileBody b = ahead.Next();
    ASSERT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.bytes, std::string(1000 + i, 'a' + i % 26));
    EXPECT_EQ(b.md5.hex, Md5Of(b.bytes).hex);
  }
  // A failed item does not end the queue: file 0 gives 1000 of its listed 5000 bytes and then its
  // end, and the missing file still gets its own error.
  EXPECT_EQ(ahead.Next().err.Text(),
            "unable to read " + dir.File("0") + ": file shorter than expected");
  EXPECT_EQ(ahead.Next().err.Text(), "unable to read " + dir.File("gone") +
                                         ": No such file or directory");
}

TEST(ReadAheadTest, StopsWithBodiesLeftUnread) {
  test::TempDir dir("readahead");
  std::vector<ReadAhead::Item> items;
  for (int i = 0; i < 50; ++i) {
    const std::string path = dir.File(std::to_string(i));
    ASSERT_TRUE(test::WriteFile(path, std::string(4096, 'x')));
    items.push_back({path, 4096});
  }
  // With room for 2 bodies and 50 files, an undrained reader ends up waiting on a full queue, and
  // the destructor has to wake it.
  for (std::size_t taken : {0u, 1u, 10u}) {
    ReadAhead ahead(items, 2);
    for (std::size_t i = 0; i < taken; ++i) ASSERT_FALSE(ahead.Next().err);
  }  // each destructor ends its reader, however far it got
}

TEST(Md5Test, DigestsAndMultipartEtag) {
  EXPECT_EQ(Md5Of("").hex, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Of("").base64, "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Md5Of("hello\n").hex, "b1946ac92492d2347c6235b4d2611184");
  // MD5 of the two binary digests, then the count of parts.
  EXPECT_EQ(MultipartEtag({"d41d8cd98f00b204e9800998ecf8427e",
                           "b1946ac92492d2347c6235b4d2611184"}),
            "\"" + Md5Of(std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80"
                                     "\x09\x98\xec\xf8\x42\x7e\xb1\x94\x6a\xc9"
                                     "\x24\x92\xd2\x34\x7c\x62\x35\xb4\xd2\x61"
                                     "\x11\x84",
                                     32))
                       .hex +
                "-2\"");
}

}  // namespace
}  // namespace drivlet::upload
