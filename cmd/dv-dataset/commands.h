// The subcommands of dv-dataset that read or annotate a dataset instead
// of writing one: `dv-dataset NAME ARGS...`. Each takes its own name as
// argv[0] and returns the process's exit status: 0 done, 1 failed, 2 bad
// usage.
#pragma once

#include <string>
#include <vector>

namespace drivlet::dvdataset {

int RunInfo(int argc, char** argv);
int RunReview(int argc, char** argv);
int RunExclude(int argc, char** argv);
int RunInclude(int argc, char** argv);

// The arguments of a subcommand: options may come anywhere ("-json" or
// "--json", "--reason TEXT" or "--reason=TEXT"); "--" ends them.
struct CommandArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value
  bool help = false;
};

// Parses argv[1..] with the options that take a value named in withValue
// and the others in bare. Unknown options and a missing value print the
// reason and usage to stderr and give false.
bool ParseCommandArgs(int argc, char** argv, const std::string& usage,
                      const std::vector<std::string>& bare,
                      const std::vector<std::string>& withValue,
                      CommandArgs& out);

// Writes "dv-dataset <command>: <message>\n" and the usage to stderr;
// returns 2.
int UsageFailure(const std::string& command, const std::string& message,
                 const std::string& usage);

}  // namespace drivlet::dvdataset
