// The command-line option parser: string, integer, size and bool options
// bound to caller variables, fixed messages, the usage text and listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drivlet::flag {

// Whether an option's default text may appear in the listing.
enum class Listing {
  kShowDefault,  // the default suffix appears when the default is not zero
  kSecret,       // never shows a default, whatever the variable holds, and an
                 // argument naming the option ("-name=value", any number of
                 // dashes) shows its value as "xxxxx" in every parse error
};

// A set of options and the parser for them. Used on one thread only (the
// main thread, at start-up); the bound variables must outlive the set.
//
// Syntax: "-name" or "--name"; "name=value" or, for non-bool options, the
// next argument as value; bool options take a value only after "=". "--"
// ends the options and is dropped; a non-dash argument or a lone "-" ends
// them and stays (see Args). "-h"/"-help", when not defined, ask for help.
class FlagSet {
 public:
  // Receives one whole message per call (an error with its usage text, a
  // listing).
  using Writer = std::function<void(std::string_view)>;
  // Called with 2 after a parse error and with 0 after a help request. The
  // process default never returns; a test's may, and Parse then returns.
  using ExitFunc = std::function<void(int status)>;

  // Writes whole messages to standard error (file descriptor 2).
  static Writer StderrWriter();
  // Writes whole messages to standard output (file descriptor 1).
  static Writer StdoutWriter();
  // Ends the process with the status at once (stdio flushed, no static
  // destructors).
  static ExitFunc ProcessExit();

  // name is the program name of the usage header "Usage of <name>:".
  explicit FlagSet(std::string name, Writer output = StderrWriter(),
                   ExitFunc exit = ProcessExit());
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetName(std::string name);
  const std::string& Name() const { return name; }

  // Define an option bound to var. var's current value becomes the default
  // text (a later change of var does not alter it); the parser overwrites
  // var when the option is given. Defining a name twice writes
  // "flag redefined: <name>" and calls the exit function with 2.
  void String(std::string_view name, std::string& var, std::string_view help,
              Listing listing = Listing::kShowDefault);
  // Integer values: optional sign, decimal or 0x/0X, 0b/0B, 0o/0O or a
  // leading 0 (octal), single underscores between digits or after the
  // prefix; must fit int64. Listed with the type word "int".
  void Int64(std::string_view name, std::int64_t& var, std::string_view help,
             Listing listing = Listing::kShowDefault);
  // Sizes in bytes as ParseBytes (flag/size.h) reads them: decimal digits
  // and an optional unit, K, M, G, T (1000^n) or Ki, Mi, Gi, Ti (1024^n),
  // any case, with or without a trailing B; "1G" is 1000000000, "8MiB"
  // 8388608. Listed with the type word "size" and the default in its
  // shortest exact form ("1Gi").
  void Bytes(std::string_view name, std::uint64_t& var, std::string_view help,
             Listing listing = Listing::kShowDefault);
  // Bool values after "=": 1 t T TRUE true True / 0 f F FALSE false False;
  // the bare option means true.
  void Bool(std::string_view name, bool& var, std::string_view help,
            Listing listing = Listing::kShowDefault);

  // Defines -version ("print the version and exit"), a bool option: when
  // the parse reaches it, text and a newline go to output and the exit
  // function is called with 0, as for a help request; later arguments are
  // not read.
  void Version(std::string text, Writer output = StdoutWriter());

  // Parses args, the arguments after the program name, from left to right,
  // storing each value as soon as it is read (the last one wins). On an
  // error writes the message, a newline and the usage text, then calls the
  // exit function with 2; on a help request writes the usage text and calls
  // it with 0. Returns true when the options were read to their end, false
  // when the exit function was called and returned.
  bool Parse(const std::vector<std::string>& args);

  // After Parse: the argument that ended the options and all after it.
  const std::vector<std::string>& Args() const { return rest; }

  // Writes the option listing, with no header, through the writer.
  void PrintDefaults() const;
  // The listing text: per option, sorted by name in byte order,
  // "  -<name>[ string| int| size]\n    \t<help>[ (default ...)]\n".
  std::string ListingText() const;
  // "Usage of <name>:\n" followed by the listing.
  std::string UsageText() const;

 private:
  struct Flag {
    std::string help;
    std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*> var;
    std::string defaultText;
    Listing listing;
  };

  void Define(std::string_view name, Flag flag);
  // Writes the message and usage, exits with 2; returns false for Parse.
  bool Fail(const std::string& message);
  // text as a parse error may show it: when it names a secret option
  // ("-name=..." after one or more dashes), the value becomes "xxxxx"; a
  // URI in it shows no password (MaskUriPassword).
  std::string Shown(std::string_view text) const;

  std::string name;
  Writer output;
  ExitFunc exitFunc;
  std::map<std::string, Flag> flags;  // byte order of names
  std::vector<std::string> rest;
  bool versionAsked = false;  // bound to -version when defined
  std::string versionText;
  Writer versionOutput;
};

// text with the password of a URI's user information replaced by "xxxxx":
// everything from the first ":" after "://" (or after the start, when text
// has no "://") to the last "@". It goes by the text alone, so a password
// that no URI parser would accept (one holding "#", "/", "?" or "@") is
// hidden as well; an "@" in a path widens the hidden part, which errs on
// the safe side. Text with no such password is returned as it is.
std::string MaskUriPassword(std::string_view text);

// The process's option set, parsed from the process's arguments. Its name
// is empty until ParseCommandLine sets it.
FlagSet& CommandLine();

// Sets CommandLine()'s name to argv[0] (as invoked; empty when argc is 0)
// and parses argv[1..argc).
bool ParseCommandLine(int argc, const char* const* argv);

// CommandLine().PrintDefaults(): the listing on standard error, no header.
void PrintDefaults();

}  // namespace drivlet::flag
