// The argument reading that the subcommands share.
#include <cstdio>

#include "base/format.h"
#include "cmd/dv-dataset/commands.h"

namespace drivlet::dvdataset {

int UsageFailure(const std::string& command, const std::string& message,
                 const std::string& usage) {
  std::fprintf(stderr, "dv-dataset %s: %s\n%s", command.c_str(),
               base::EscapeUnprintable(message).c_str(), usage.c_str());
  return 2;
}

bool ParseCommandArgs(int argc, char** argv, const std::string& usage,
                      const std::vector<std::string>& bare,
                      const std::vector<std::string>& withValue,
                      CommandArgs& out) {
  const std::string command = argv[0];
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    const std::size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    bool known = false;
    for (const std::string& b : bare) {
      if (b == name && !inlineValue) {
        out.options.emplace_back(name, "");
        known = true;
      }
    }
    for (const std::string& w : withValue) {
      if (w != name) continue;
      known = true;
      if (!inlineValue) {
        if (i + 1 >= argc) {
          UsageFailure(command, "option " + arg + " needs a value", usage);
          return false;
        }
        value = argv[++i];
      }
      out.options.emplace_back(name, value);
    }
    if (!known) {
      UsageFailure(command, "unknown option " + arg, usage);
      return false;
    }
  }
  return true;
}

}  // namespace drivlet::dvdataset
