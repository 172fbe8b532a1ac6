// The option parser: syntax, value conversion, messages and listing.
#include "flag/flag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "flag/size.h"

namespace drivlet::flag {
namespace {

// ParseInt hands these arrays back as plain pointers, which stay valid because the arrays live as
// long as the program. Parse also uses the first one for a bad boolean.
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The value of c as a digit in bases up to 36, in either case. Any other character gives 99, which
// is above every base ParseInt uses, so its one d >= base test rejects it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Converts an integer option value; on failure returns the reason text.
std::optional<const char*> ParseInt(std::string_view s, std::int64_t& out) {
  // At most one sign is taken, and it comes before any base prefix: "-0x10" gives -16. A second
  // sign fails later as a bad digit.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  int base = 10;
  // A prefix counts as a digit: an underscore may follow it.
  bool afterDigit = false;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to base 8, where
    // the x is a bad digit.
    const char p = s.size() >= 3 ? Lower(s[1]) : '\0';
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      s.remove_prefix(2);
      afterDigit = true;
    } else {
      // So "010" is 8, "0" is 0, "0_7" is 7 and "08" is a parse error.
      base = 8;  // the leading 0 itself is a digit, read as part of s
    }
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool lastUnderscore = false;
  for (const char c : s) {
    if (c == '_') {
      // An underscore must follow a digit or a prefix: "1_000" and "0x_1F" pass, "_1" and "1__0"
      // do not.
      if (!afterDigit) return kParseError;
      afterDigit = false;
      lastUnderscore = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return kParseError;
    afterDigit = true;
    lastUnderscore = false;
    // Tested before multiplying, so magnitude itself never wraps. The loop goes on after an
    // overflow so that a bad digit further along is still reported as a parse error rather than a
    // range error.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + d;
    }
  }
  if (lastUnderscore || !afterDigit) return kParseError;
  // The magnitude of the lowest int64 is 2^63, one more than the highest value, so that limit is
  // accepted only with a minus sign.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (overflow || magnitude > limit || (!negative && magnitude == limit)) {
    return kRangeError;
  }
  // Negating while unsigned avoids signed overflow for 2^63, which has no positive int64
  // counterpart.
  out = negative ? static_cast<std::int64_t>(0 - magnitude)
                 : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which Parse reports as an
// invalid boolean.
std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Writes whole messages to file descriptor fd.
FlagSet::Writer FdWriter(int fd) {
  // write may take only part of the text, so the loop drops what was written and tries again. An
  // interrupted call is repeated; on any other error the remaining text is dropped silently.
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace

FlagSet::Writer FlagSet::StderrWriter() { return FdWriter(STDERR_FILENO); }

FlagSet::Writer FlagSet::StdoutWriter() { return FdWriter(STDOUT_FILENO); }

FlagSet::ExitFunc FlagSet::ProcessExit() {
  return [](int status) {
    // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
    // output is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
}

FlagSet::FlagSet(std::string name, Writer output, ExitFunc exit)
    : name(std::move(name)),
      output(std::move(output)),
      exitFunc(std::move(exit)) {}

void FlagSet::SetName(std::string newName) { name = std::move(newName); }

void FlagSet::String(std::string_view flagName, std::string& var,
                     std::string_view help, Listing listing) {
  // The option is bound to var by address, so var must outlive the set. Its value at this moment
  // becomes the default shown in the listing, so it must be set before the option is defined.
  Define(flagName, Flag{std::string(help), &var, var, listing});
}

void FlagSet::Int64(std::string_view flagName, std::int64_t& var,
                    std::string_view help, Listing listing) {
  Define(flagName, Flag{std::string(help), &var, std::to_string(var), listing});
}

void FlagSet::Bytes(std::string_view flagName, std::uint64_t& var,
                    std::string_view help, Listing listing) {
  Define(flagName, Flag{std::string(help), &var, BytesText(var), listing});
}

void FlagSet::Bool(std::string_view flagName, bool& var, std::string_view help,
                   Listing listing) {
  Define(flagName,
         Flag{std::string(help), &var, var ? "true" : "false", listing});
}

void FlagSet::Version(std::string text, Writer out) {
  versionText = std::move(text);
  versionOutput = std::move(out);
  // Registered like any other boolean; Parse recognises it by the address of versionAsked, not by
  // its name.
  Bool("version", versionAsked, "print the version and exit");
}

void FlagSet::Define(std::string_view flagName, Flag flag) {
  // A second definition is a programming error; failing at once beats
  // silently binding the option to one of two variables.
  if (!flags.emplace(std::string(flagName), std::move(flag)).second) {
    output("flag redefined: " + std::string(flagName) + "\n");
    exitFunc(2);
  }
}

std::string MaskUriPassword(std::string_view text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Searching from the end keeps a password that itself contains '@' covered whole: "u:p@q@h"
  // becomes "u:xxxxx@h".
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" +
         std::string(text.substr(at));
}

// Prepares an argument or a bare value for an error message. For "-name=value" with a secret
// option, everything after the '=' is replaced; otherwise only a URI password is.
std::string FlagSet::Shown(std::string_view text) const {
  // Any argument may be a broker URI (given to the wrong option, or with a
  // typo in its option's name): its password is never shown either.
  const auto uriMasked = [text] {
    return text.find("://") == std::string_view::npos ? std::string(text)
                                                      : MaskUriPassword(text);
  };
  // Any number of leading dashes is skipped, so an argument refused for having three still has its
  // secret value masked.
  const size_t start = text.find_first_not_of('-');
  if (start == 0 || start == std::string_view::npos) return uriMasked();
  const size_t eq = text.find('=', start);
  if (eq == std::string_view::npos) return uriMasked();
  const auto it = flags.find(std::string(text.substr(start, eq - start)));
  if (it == flags.end() || it->second.listing != Listing::kSecret) {
    return uriMasked();
  }
  return std::string(text.substr(0, eq + 1)) + "xxxxx";
}

// Returns false so that Parse can return its result directly; that matters when exitFunc is one
// that returns.
bool FlagSet::Fail(const std::string& message) {
  output(message + "\n" + UsageText());
  exitFunc(2);
  return false;
}

// Variables are set as their options are read, so a repeated option keeps its last value, and
// options before a faulty one stay applied.
bool FlagSet::Parse(const std::vector<std::string>& args) {
  rest.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the parsing and goes to rest with all that
    // follow. A lone "-" counts as such an argument.
    if (arg.size() < 2 || arg[0] != '-') {
      rest.assign(args.begin() + i, args.end());
      return true;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        rest.assign(args.begin() + i + 1, args.end());
        return true;
      }
      dashes = 2;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + Shown(arg));
    }
    std::string_view flagName = body;
    // Stays unset without an '=', which differs from the empty value given by "-name=". Only the
    // first '=' splits, so "-a=b=c" gives a the value "b=c".
    std::optional<std::string_view> value;
    if (const size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      flagName = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const auto it = flags.find(std::string(flagName));
    if (it == flags.end()) {
      // Reached only when the name is not defined, so a program may define its own "help" or "h".
      if (flagName == "help" || flagName == "h") {
        output(UsageText());
        exitFunc(0);
        return false;
      }
      return Fail("flag provided but not defined: -" + std::string(flagName));
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: in "-v false" the option is true and "false" ends
    // the options.
    if (bool* const* b = std::get_if<bool*>(&flag.var)) {
      std::optional<bool> parsed = true;
      if (value) parsed = ParseBool(*value);
      if (!parsed) {
        return Fail(base::Sprintf("invalid boolean value %q for -%s: %v",
                                  Shown(*value), flagName, kParseError));
      }
      **b = *parsed;
      // Acts at once, leaving later arguments unread; "-version=false" simply carries on.
      if (*b == &versionAsked && versionAsked) {
        versionOutput(versionText + "\n");
        exitFunc(0);
        return false;
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return Fail("flag needs an argument: -" + std::string(flagName));
      }
      value = args[++i];  // taken whatever it is, even "-x"
    }
    if (std::string* const* s = std::get_if<std::string*>(&flag.var)) {
      **s = std::string(*value);
      continue;
    }
    if (std::uint64_t* const* size = std::get_if<std::uint64_t*>(&flag.var)) {
      if (const auto reason = ParseBytes(*value, **size)) {
        return Fail(base::Sprintf("invalid value %q for flag -%s: %v",
                                  Shown(*value), flagName, *reason));
      }
      continue;
    }
    // Parsed into a local, so the bound variable keeps its old value when the text is refused.
    std::int64_t n = 0;
    if (const auto reason = ParseInt(*value, n)) {
      return Fail(base::Sprintf("invalid value %q for flag -%s: %v",
                                Shown(*value), flagName, *reason));
    }
    *std::get<std::int64_t*>(flag.var) = n;
  }
  return true;
}

std::string FlagSet::ListingText() const {
  std::string out;
  for (const auto& [flagName, flag] : flags) {
    out += "  -" + flagName;
    std::string zero;
    bool quoted = false;
    if (std::holds_alternative<std::string*>(flag.var)) {
      out += " string";
      quoted = true;
    } else if (std::holds_alternative<std::int64_t*>(flag.var)) {
      out += " int";
      zero = "0";
    } else if (std::holds_alternative<std::uint64_t*>(flag.var)) {
      out += " size";
      zero = "0";
    } else {
      zero = "false";
    }
    out += "\n    \t" + flag.help;
    // Defaults equal to the type's zero text are left out, and so is the default of an option with
    // any other listing, such as a secret one.
    if (flag.listing == Listing::kShowDefault && flag.defaultText != zero) {
      out += " (default ";
      out += quoted ? base::Quote(flag.defaultText) : flag.defaultText;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  return "Usage of " + name + ":\n" + ListingText();
}

void FlagSet::PrintDefaults() const { output(ListingText()); }

FlagSet& CommandLine() {
  // Never destroyed: options may be read until the process ends.
  static FlagSet* const set = new FlagSet("");
  return *set;
}

// Options must be defined on CommandLine() before this call, since Parse refuses unknown names.
// The program name is taken from argv[0], or left empty when there is none, and is not parsed as
// an argument.
bool ParseCommandLine(int argc, const char* const* argv) {
  FlagSet& set = CommandLine();
  set.SetName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return set.Parse(args);
}

void PrintDefaults() { CommandLine().PrintDefaults(); }

}  // namespace drivlet::flag
