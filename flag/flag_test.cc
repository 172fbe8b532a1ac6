/*
 * Checks the option parser from its caller's side: the variables that argument forms set, the
 * exact text of errors, usage and listing, and the exit status. The FlagSetTest sets collect their
 * output in a string and use an exit function that records the status and returns, so Parse comes
 * back and can be examined. The process-wide set ends the process on failure, so its error and
 * help runs happen in child processes. Cases within one test share the fixture's variables, and a
 * new set takes its defaults from them.
 */
#include "flag/flag.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drivlet::flag {
namespace {

// A set with one option of each kind, its output captured and its exit
// status recorded instead of ending the test process.
class FlagSetTest : public ::testing::Test {
 protected:
  // out and exitStatus are declared before set, so they exist when it is built. The set starts
  // without options; tests that use it directly define their own.
  FlagSetTest() : set("prog", Capture(), Record()) {}

  FlagSet::Writer Capture() {
    return [this](std::string_view s) { out += s; };
  }
  // Returns to its caller, unlike the process default, so Parse goes on to return false and the
  // test continues.
  FlagSet::ExitFunc Record() {
    return [this](int status) { exitStatus = status; };
  }

  // A fresh set with one option of each kind on the fixture's variables,
  // and fresh output.
  std::unique_ptr<FlagSet> NewSet(std::string name = "prog") {
    // Drops what an earlier set wrote. The option variables are not reset: the definitions below
    // take their current values as defaults, so a test that expects kListing needs broker, qos and
    // retain at their initial values.
    out.clear();
    exitStatus.reset();
    auto s = std::make_unique<FlagSet>(std::move(name), Capture(), Record());
    s->String("broker", broker, "Broker Uri");
    s->String("password", password, "Broker Password", Listing::kSecret);
    s->Int64("qos", qos, "Qos");
    s->Bool("retain", retain, "Retain");
    return s;
  }

  std::string out;
  // Empty until the exit function runs, which tells success from a help request's 0.
  std::optional<int> exitStatus;
  FlagSet set;
  std::string broker = "tcp://127.0.0.1:1883";
  std::string password;
  std::int64_t qos = 0;
  bool retain = false;
};

// A non-bool option takes the next argument whatever it looks like, so "-x" and even "--" become
// the value of -broker. A bool does not: in {"-retain", "false", "-qos=3"} retain becomes true,
// "false" ends the options and qos stays 0. Only the first "=" splits, so "-broker=a=b" stores
// "a=b". One "--" is dropped and a second stays in Args.
TEST_F(FlagSetTest, ParsesOptionForms) {
  const struct {
    std::vector<std::string> args;
    std::string broker;
    std::int64_t qos;
    bool retain;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "tcp://127.0.0.1:1883", 0, false, {}},
      {{"-broker=x"}, "x", 0, false, {}},
      {{"--broker=x"}, "x", 0, false, {}},
      {{"-broker", "x"}, "x", 0, false, {}},
      {{"--broker", "x"}, "x", 0, false, {}},
      {{"-broker="}, "", 0, false, {}},
      {{"-broker=a=b"}, "a=b", 0, false, {}},
      {{"-broker", "-x"}, "-x", 0, false, {}},
      {{"-broker", "--"}, "--", 0, false, {}},
      {{"-broker", " spaced "}, " spaced ", 0, false, {}},
      {{"-broker=a", "-broker=b"}, "b", 0, false, {}},
      {{"-retain"}, "tcp://127.0.0.1:1883", 0, true, {}},
      {{"-retain", "false", "-qos=3"},
       "tcp://127.0.0.1:1883",
       0,
       true,
       {"false", "-qos=3"}},
      {{"-retain", "-retain=false"}, "tcp://127.0.0.1:1883", 0, false, {}},
      {{"--", "-qos=3"}, "tcp://127.0.0.1:1883", 0, false, {"-qos=3"}},
      {{"-qos=1", "--", "--"}, "tcp://127.0.0.1:1883", 1, false, {"--"}},
      {{"-", "-qos=3"}, "tcp://127.0.0.1:1883", 0, false, {"-", "-qos=3"}},
      {{"", "-qos=3"}, "tcp://127.0.0.1:1883", 0, false, {"", "-qos=3"}},
      {{"x", "-qos=3"}, "tcp://127.0.0.1:1883", 0, false, {"x", "-qos=3"}},
      {{"-qos", "-5"}, "tcp://127.0.0.1:1883", -5, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // NewSet keeps what the previous case stored; without this reset the case after "-broker=b"
    // would find "b" instead of the default.
    broker = "tcp://127.0.0.1:1883";
    qos = 0;
    retain = false;
    // Kept in a variable because Args returns a reference into the set.
    auto s = NewSet();
    EXPECT_TRUE(s->Parse(c.args));
    EXPECT_EQ(broker, c.broker);
    EXPECT_EQ(qos, c.qos);
    EXPECT_EQ(retain, c.retain);
    EXPECT_EQ(s->Args(), c.rest);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(exitStatus.has_value());
  }
}

// The prefix picks the base: "017" is octal, 1*8+7 = 15, and "0x_1_f" is 1*16+15 = 31, with an
// underscore allowed right after the prefix. The magnitude of INT64_MIN is one more than
// INT64_MAX, so that case fits only with its sign.
TEST_F(FlagSetTest, ReadsIntegerAndBoolValues) {
  const struct {
    const char* in;
    std::int64_t want;
  } ints[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-1", -1},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B1", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"1_0", 10},
      {"0x_1_f", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(NewSet()->Parse({std::string("-qos=") + c.in}));
    EXPECT_EQ(qos, c.want);
  }
  const struct {
    const char* in;
    bool want;
  } bools[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.in);
    // Starts from the opposite value, so a parse that stored nothing would fail the check.
    retain = !c.want;
    ASSERT_TRUE(NewSet()->Parse({std::string("-retain=") + c.in}));
    EXPECT_EQ(retain, c.want);
  }
}

// The listing of NewSet's options.
constexpr char kListing[] =
    "  -broker string\n"
    "    \tBroker Uri (default \"tcp://127.0.0.1:1883\")\n"
    "  -password string\n"
    "    \tBroker Password\n"
    "  -qos int\n"
    "    \tQos\n"
    "  -retain\n"
    "    \tRetain\n";

// Errors about an undefined option or a missing value name it with one dash and no value: "-foo=1"
// gives "-foo", "--qos" gives "-qos". A syntax error keeps the dashes as given. Names are
// case-sensitive, so "-QOS" is unknown. "08" fails because the leading 0 selects octal.
// Well-formed numbers outside int64, such as INT64_MAX + 1, get the range reason instead of "parse
// error".
TEST_F(FlagSetTest, ReportsErrorsWithUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-foo=1"}, "flag provided but not defined: -foo"},
      {{"-QOS=1"}, "flag provided but not defined: -QOS"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"-broker"}, "flag needs an argument: -broker"},
      {{"--qos"}, "flag needs an argument: -qos"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-qos=abc"}, "invalid value \"abc\" for flag -qos: parse error"},
      {{"-qos", "abc"}, "invalid value \"abc\" for flag -qos: parse error"},
      {{"-qos="}, "invalid value \"\" for flag -qos: parse error"},
      {{"-qos=1__0"}, "invalid value \"1__0\" for flag -qos: parse error"},
      {{"-qos=_1"}, "invalid value \"_1\" for flag -qos: parse error"},
      {{"-qos=1_"}, "invalid value \"1_\" for flag -qos: parse error"},
      {{"-qos=0x"}, "invalid value \"0x\" for flag -qos: parse error"},
      {{"-qos=08"}, "invalid value \"08\" for flag -qos: parse error"},
      {{"-qos=0b2"}, "invalid value \"0b2\" for flag -qos: parse error"},
      {{"-qos=+"}, "invalid value \"+\" for flag -qos: parse error"},
      {{"-qos= 1"}, "invalid value \" 1\" for flag -qos: parse error"},
      {{"-qos=1.5"}, "invalid value \"1.5\" for flag -qos: parse error"},
      {{"-qos=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -qos: value out of "
       "range"},
      {{"-qos=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -qos: value out of "
       "range"},
      {{"-qos=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -qos: value out of "
       "range"},
      {{"-retain=yes"},
       "invalid boolean value \"yes\" for -retain: parse "
       "error"},
      {{"-retain="}, "invalid boolean value \"\" for -retain: parse error"},
      {{"-retain=\"x\""},
       "invalid boolean value \"\\\"x\\\"\" for -retain: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // If a refused value reached qos, the next NewSet would take it as the default and that case's
    // listing would differ from kListing.
    EXPECT_FALSE(NewSet()->Parse(c.args));
    EXPECT_EQ(exitStatus, 2);
    EXPECT_EQ(out, std::string(c.message) + "\nUsage of prog:\n" + kListing);
  }
}

// An argument that names the secret option never shows its value in an
// error; one that names another option, or none, is shown as it is.
TEST_F(FlagSetTest, ErrorsMaskTheSecretOptionsValue) {
  // The value gets into an error either through a malformed argument, "---password=SECRET", or as
  // another option's value, since "-qos" takes the following "-password=SECRET" as its number.
  // Everything after the first "=" is replaced, even an empty value or one with a line break. The
  // name must match whole and follow a dash. In the ws case the hidden part runs from the colon
  // after "u" to the "@", across "/" and "#".
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"---password=SECRET"}, "bad flag syntax: ---password=xxxxx"},
      {{"-----password=a=b"}, "bad flag syntax: -----password=xxxxx"},
      {{"---password="}, "bad flag syntax: ---password=xxxxx"},
      {{"-qos", "-password=SECRET"},
       "invalid value \"-password=xxxxx\" for flag -qos: parse error"},
      {{"-qos", "--password=SEC\nRET"},
       "invalid value \"--password=xxxxx\" for flag -qos: parse error"},
      {{"-retain=-password=SECRET"},
       "invalid boolean value \"-password=xxxxx\" for -retain: parse error"},
      // A URI anywhere in a shown argument hides its password.
      {{"---broker=tcp://u:SECRET@h:1883"},
       "bad flag syntax: ---broker=tcp://u:xxxxx@h:1883"},
      {{"-qos", "-broker=ws://u:SE/C#RET@h/mqtt"},
       "invalid value \"-broker=ws://u:xxxxx@h/mqtt\" for flag -qos: parse "
       "error"},
      {{"-qos", "tcp://u:SECRET@h"},
       "invalid value \"tcp://u:xxxxx@h\" for flag -qos: parse error"},
      {{"-retain=tcp://u:SECRET@h"},
       "invalid boolean value \"tcp://u:xxxxx@h\" for -retain: parse error"},
      {{"-qos", "tcp://u@h"},
       "invalid value \"tcp://u@h\" for flag -qos: parse error"},
      // Not naming the secret option: unchanged.
      {{"---broker=SECRET"}, "bad flag syntax: ---broker=SECRET"},
      {{"-=SECRET"}, "bad flag syntax: -=SECRET"},
      {{"---password"}, "bad flag syntax: ---password"},
      {{"-qos", "password=SECRET"},
       "invalid value \"password=SECRET\" for flag -qos: parse error"},
      {{"-qos", "-passwordX=SECRET"},
       "invalid value \"-passwordX=SECRET\" for flag -qos: parse error"},
      {{"-qos", "x-password=SECRET"},
       "invalid value \"x-password=SECRET\" for flag -qos: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(NewSet()->Parse(c.args));
    EXPECT_EQ(exitStatus, 2);
    EXPECT_EQ(out, std::string(c.message) + "\nUsage of prog:\n" + kListing);
  }
}

// Values are stored as they are read, with no rollback: qos keeps its 4, and "-retain" is not
// reached.
TEST_F(FlagSetTest, AppliesOptionsBeforeTheFailingOne) {
  EXPECT_FALSE(NewSet()->Parse({"-qos=4", "-foo", "-retain"}));
  EXPECT_EQ(exitStatus, 2);
  EXPECT_EQ(qos, 4);
  EXPECT_FALSE(retain);
}

// With -h and -help undefined, both ask for help, whatever value follows "=". Reading on would set
// qos to 3 and then fail on "-foo" with status 2.
TEST_F(FlagSetTest, HelpPrintsUsageAndStatus0) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1", "-h=x"}) {
    SCOPED_TRACE(arg);
    EXPECT_FALSE(NewSet("./bin/prog")->Parse({arg, "-qos=3", "-foo"}));
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(qos, 0) << "arguments after the help request are not read";
    EXPECT_EQ(out, std::string("Usage of ./bin/prog:\n") + kListing);
  }
}

// A help request is recognised only for names the set does not define.
TEST_F(FlagSetTest, DefinedHelpNameIsAnOrdinaryOption) {
  bool help = false;
  set.Bool("h", help, "help");
  EXPECT_TRUE(set.Parse({"-h"}));
  EXPECT_TRUE(help);
  EXPECT_FALSE(exitStatus.has_value());
}

// A default that is the zero of its type gets no suffix. String defaults are quoted and escaped,
// so a line break in one does not split the listing's line. Definition order differs from name
// order, so the sorting is checked too.
TEST_F(FlagSetTest, ListingShowsDefaultsTakenAtDefinition) {
  std::string b = "tcp://127.0.0.1:1883";
  std::string quoted = "say \"hi\"\\\n";
  std::string empty;
  std::string secret = "s3cret \"pw\"";
  std::int64_t n = -3;
  std::int64_t zero = 0;
  bool on = true;
  bool off = false;
  set.String("z-broker", b, "Broker Uri");
  set.String("a-quoted", quoted, "Quoted");
  set.String("m-empty", empty, "Empty");
  set.String("p-secret", secret, "Password", Listing::kSecret);
  set.Int64("n-int", n, "Number");
  set.Int64("n-zero", zero, "Zero");
  set.Bool("b-on", on, "On");
  set.Bool("b-off", off, "Off");
  // Later changes of the variables do not reach the listing.
  b = "changed";
  n = 0;
  on = false;
  EXPECT_EQ(set.ListingText(),
            "  -a-quoted string\n"
            "    \tQuoted (default \"say \\\"hi\\\"\\\\\\n\")\n"
            "  -b-off\n"
            "    \tOff\n"
            "  -b-on\n"
            "    \tOn (default true)\n"
            "  -m-empty string\n"
            "    \tEmpty\n"
            "  -n-int int\n"
            "    \tNumber (default -3)\n"
            "  -n-zero int\n"
            "    \tZero\n"
            "  -p-secret string\n"
            "    \tPassword\n"
            "  -z-broker string\n"
            "    \tBroker Uri (default \"tcp://127.0.0.1:1883\")\n");
  // Nothing has been written to out before this, so equality shows that PrintDefaults adds no
  // header.
  set.PrintDefaults();
  EXPECT_EQ(out, set.ListingText());
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

// "MQTT" leads because upper-case letters have lower byte values; the long names first differ at
// "r" against "s".
TEST_F(FlagSetTest, ListingSortsByteOrder) {
  std::string a, b, c;
  set.String("mqtt-topic-switch-record", a, "");
  set.String("mqtt-topic-records", b, "");
  set.String("MQTT", c, "");
  EXPECT_EQ(set.ListingText(),
            "  -MQTT string\n    \t\n"
            "  -mqtt-topic-records string\n    \t\n"
            "  -mqtt-topic-switch-record string\n    \t\n");
}

// A repeated name fails even with another variable, and its message comes without the usage text.
TEST_F(FlagSetTest, RedefinitionFails) {
  std::string other;
  set.String("broker", broker, "");
  set.String("broker", other, "");
  EXPECT_EQ(exitStatus, 2);
  EXPECT_EQ(out, "flag redefined: broker\n");
}

TEST(CommandLineTest, UsesArgumentZeroAsInvoked) {
  // The process set ends the process on failure; only successful parses and
  // the name are checked here (failures are covered on a test set above and
  // by the process tests of the built binary).
  std::string v;
  // The process set is shared by the whole test process, so a second definition of this name would
  // end it with status 2.
  CommandLine().String("cmdline-test-option", v, "help");
  // No null pointer ends this array, so the parse must stop by the count. "rest" has no dash and
  // ends the options.
  const char* argv[] = {"./some/dir/prog", "--cmdline-test-option", "v1",
                        "rest"};
  EXPECT_TRUE(ParseCommandLine(4, argv));
  EXPECT_EQ(v, "v1");
  EXPECT_EQ(CommandLine().Name(), "./some/dir/prog");
  EXPECT_EQ(CommandLine().Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(CommandLine().UsageText().rfind("Usage of ./some/dir/prog:\n", 0),
            0u);
  // With a count of 0 not even argv[0] may be read, and the earlier name is replaced.
  EXPECT_TRUE(ParseCommandLine(0, nullptr));
  EXPECT_EQ(CommandLine().Name(), "");
}

// The marker text and status 99 appear only if ParseCommandLine returns, so a case passes only
// when the exit function ends the child. Eq compares the child's whole standard error, so stray
// output fails too. The listing shows default 1 because qos holds 1 when it is defined.
TEST(CommandLineTest, EndsTheProcessWithTheStatus) {
  const struct {
    std::vector<const char*> argv;
    int status;
    const char* stderrText;
  } cases[] = {
      {{"./dv", "-foo"},
       2,
       "flag provided but not defined: -foo\n"
       "Usage of ./dv:\n"
       "  -qos int\n    \tQos (default 1)\n"},
      {{"/abs/dv", "-qos"},
       2,
       "flag needs an argument: -qos\n"
       "Usage of /abs/dv:\n"
       "  -qos int\n    \tQos (default 1)\n"},
      {{"dv", "--help"},
       0,
       "Usage of dv:\n  -qos int\n    \tQos (default 1)\n"},
      {{"", "-h"}, 0, "Usage of :\n  -qos int\n    \tQos (default 1)\n"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    // The child re-runs this test alone, on a process set that no other
    // test has touched, and defines the option itself.
    EXPECT_EXIT(
        {
          std::int64_t qos = 1;
          CommandLine().Int64("qos", qos, "Qos");
          ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
          std::fprintf(stderr, "parse returned");
          std::fflush(stderr);
          std::_Exit(99);
        },
        ::testing::ExitedWithCode(c.status), ::testing::Eq(c.stderrText));
  }
}

}  // namespace
}  // namespace drivlet::flag
