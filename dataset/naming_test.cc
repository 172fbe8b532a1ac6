/*
 * Checks which record-set ids may name a folder, and that image names and their numbers agree in
 * both directions. The tables put accepted names next to near misses, such as 255 characters
 * beside 256 and "x.tmp" beside ".x.tmp", so that a shifted limit fails on one side.
 */
#include "dataset/naming.h"

#include <string>

#include <gtest/gtest.h>

namespace drivlet::dataset {
namespace {

TEST(NamingTest, OnlyPlainNamesBecomeFolders) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"202612311355-1", true},
      {"run_2.b-C", true},
      {".hidden", true},
      {"...", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {".set.tmp", false},  // the writer's temporary names
      {".x.tmp", false},
      {"x.tmp", true},
      {"../x", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a b", false},
      {"a\nb", false},
      {"~", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row with a NUL inside is built with its length of 3; as a plain literal it would shrink
    // to "a" and be accepted.
    EXPECT_EQ(IsSafeName(c.name), c.safe);
  }
}

TEST(NamingTest, ImageNamesCountFromOneInSixDigits) {
  EXPECT_EQ(ImagePath(1), "images/000001.jpg");
  EXPECT_EQ(ImagePath(999999), "images/999999.jpg");
  // Six digits is a minimum, not a limit: a seventh widens the name instead of being cut.
  EXPECT_EQ(ImagePath(1234567), "images/1234567.jpg");
  const struct {
    const char* file;
    unsigned long long index;
  } cases[] = {
      {"000001.jpg", 1}, {"1234567.jpg", 1234567}, {".000002.jpg.tmp", 0},
      {"00001.jpg", 0},  {"000001.png", 0},        {"00000a.jpg", 0},
      {".jpg", 0},       {"catalog.jsonl", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // 0 means "not an image name", which works because records are numbered from 1.
    EXPECT_EQ(ImageIndex(c.file), c.index);
  }
}

}  // namespace
}  // namespace drivlet::dataset
