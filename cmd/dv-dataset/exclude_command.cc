// dv-dataset exclude|include DIR SET FIRST-LAST: ranges of a set left out
// of training, or taken back, in its exclusions.json; no image or catalog
// line is touched.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "cmd/dv-dataset/commands.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "review/exclusions.h"
#include "review/set_data.h"

namespace drivlet::dvdataset {
namespace {

constexpr char kExcludeUsage[] =
    "usage: dv-dataset exclude DIR SET FIRST-LAST [--reason TEXT]\n"
    "  Leaves the records FIRST to LAST (catalog indexes, inclusive; N alone\n"
    "  for one) of set SET out of training: records the range in the set's\n"
    "  exclusions.json, merged with the ranges it overlaps or touches.\n";
constexpr char kIncludeUsage[] =
    "usage: dv-dataset include DIR SET FIRST-LAST\n"
    "  Takes the records FIRST to LAST of set SET back: removes them from\n"
    "  the set's exclusions.json, cutting the ranges they are part of.\n";

// "12-40" or "12"; false for anything else.
bool ParseRange(const std::string& text, std::uint64_t& first,
                std::uint64_t& last) {
  auto number = [](const std::string& s, std::uint64_t& out) {
    if (s.empty() || s.size() > 15) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!number(text, first)) return false;
    last = first;
    return true;
  }
  return number(text.substr(0, dash), first) &&
         number(text.substr(dash + 1), last);
}

int Fail(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "dv-dataset %s: %s\n", command.c_str(),
               base::EscapeUnprintable(message).c_str());
  return 1;
}

int Edit(int argc, char** argv, bool exclude) {
  const std::string command = exclude ? "exclude" : "include";
  const std::string usage = exclude ? kExcludeUsage : kIncludeUsage;
  CommandArgs args;
  if (!ParseCommandArgs(argc, argv, usage, {},
                        exclude ? std::vector<std::string>{"reason"}
                                : std::vector<std::string>{},
                        args)) {
    return 2;
  }
  if (args.help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  if (args.positional.size() != 3) {
    return UsageFailure(command, "want DIR, SET and FIRST-LAST", usage);
  }
  const std::string& dir = args.positional[0];
  const std::string& name = args.positional[1];
  std::uint64_t first = 0, last = 0;
  if (!ParseRange(args.positional[2], first, last) || first == 0 ||
      last < first) {
    return UsageFailure(
        command,
        "bad range " + base::Quote(args.positional[2]) +
            ": want FIRST-LAST, whole numbers from 1 with FIRST <= LAST",
        usage);
  }
  if (!dataset::IsSafeName(name)) {
    return UsageFailure(command, "no set " + base::Quote(name) + " in " + dir,
                        usage);
  }
  const std::string setDir = dir + "/" + name;
  // One edit of a set's exclusions at a time.
  const int lockFd = ::open(setDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
    if (lockFd >= 0) ::close(lockFd);
    return UsageFailure(command, "no set " + name + " in " + dir, usage);
  }
  auto [set, err] = review::ReadSet(dir, name);
  if (err) {
    ::close(lockFd);
    if (err.Text().rfind("no set ", 0) == 0) {
      return UsageFailure(command, err.Text(), usage);
    }
    return Fail(command, err.Text());
  }
  const std::uint64_t lowest =
      set.records.empty() ? 0 : set.records.front().index;
  const std::uint64_t highest =
      set.records.empty() ? 0 : set.records.back().index;
  if (set.records.empty() || first < lowest || last > highest) {
    ::close(lockFd);
    return UsageFailure(
        command,
        "range " + std::to_string(first) + "-" + std::to_string(last) +
            " is outside set " + name +
            (set.records.empty() ? " (it has no records)"
                                 : " (records " + std::to_string(lowest) + "-" +
                                       std::to_string(highest) + ")"),
        usage);
  }
  std::vector<review::Exclusion> list;
  if (exclude) {
    review::Exclusion add;
    add.first = first;
    add.last = last;
    for (const auto& [key, value] : args.options) add.reason = value;
    dataset::AppendRfc3339(add.at, std::chrono::system_clock::now());
    list = review::AddExclusion(set.exclusions, add);
  } else {
    list = review::RemoveExclusion(set.exclusions, first, last);
  }
  base::Error writeErr = review::WriteExclusions(set.dir, list);
  ::close(lockFd);
  if (writeErr) return Fail(command, "set " + name + ": " + writeErr.Text());
  std::uint64_t excluded = 0;
  for (const review::Record& r : set.records) {
    excluded += review::IsExcluded(list, r.index) ? 1 : 0;
  }
  std::printf("set %s: %llu of %llu records excluded in %zu %s\n", name.c_str(),
              static_cast<unsigned long long>(excluded),
              static_cast<unsigned long long>(set.records.size()), list.size(),
              list.size() == 1 ? "range" : "ranges");
  return 0;
}

}  // namespace

int RunExclude(int argc, char** argv) { return Edit(argc, argv, true); }
int RunInclude(int argc, char** argv) { return Edit(argc, argv, false); }

}  // namespace drivlet::dvdataset
