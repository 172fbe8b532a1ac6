#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flag/flag.h"

namespace drivlet::flag {
namespace {

// -version as the parser meets it, left to right: the text on its own
// writer, status 0, nothing read after it.
TEST(VersionTest, PrintsTheTextAndEndsWithStatus0) {
  const struct {
    std::vector<std::string> args;
    const char* version;  // written to the version writer
    const char* err;      // written to the error writer
    std::optional<int> status;
    std::int64_t n;
  } cases[] = {
      {{"-version"}, "prog 1.2.3\n", "", 0, 0},
      {{"--version", "-n=3", "-bogus"}, "prog 1.2.3\n", "", 0, 0},
      {{"-n=3", "-version"}, "prog 1.2.3\n", "", 0, 3},
      {{"-version=true"}, "prog 1.2.3\n", "", 0, 0},
      {{"-version=false", "-n=3"}, "", "", std::nullopt, 3},
      {{"-bogus", "-version"},
       "",
       "flag provided but not defined: -bogus\n"
       "Usage of prog:\n"
       "  -n int\n    \tN\n"
       "  -version\n    \tprint the version and exit\n",
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string version, err;
    std::optional<int> status;
    std::int64_t n = 0;
    FlagSet set(
        "prog", [&err](std::string_view s) { err += s; },
        [&status](int st) { status = st; });
    set.Int64("n", n, "N");
    set.Version("prog 1.2.3", [&version](std::string_view s) { version += s; });
    EXPECT_EQ(set.Parse(c.args), !c.status.has_value());
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(n, c.n);
  }
}

}  // namespace
}  // namespace drivlet::flag
