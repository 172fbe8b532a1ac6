// The check command: options, the sets to check, the lines it prints.
#include "cmd/dv-dataset/check_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "dataset/check.h"
#include "dataset/folder_lock.h"

namespace drivlet::dataset {
namespace {

constexpr char kUsage[] =
    "usage: dv-dataset check [--repair] [--verify-images] DIR [SET...]\n"
    "  Checks each record set of the dataset folder DIR (or the SETs named):\n"
    "  catalog lines, images and their sizes, indexes, manifest, temporary\n"
    "  files. Exit status 0 when everything holds, 1 when not, 2 for bad\n"
    "  usage.\n"
    "  --repair         mend what can be mended, as dv-dataset does at start\n"
    "                   (takes the folder's lock: not while dv-dataset runs)\n"
    "  --verify-images  read every image's bytes, not only its size\n";

int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }

}  // namespace

int CheckCommand(int argc, char** argv) {
  CheckOptions options;
  std::vector<std::string> args;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (optionsDone || a.empty() || a[0] != '-') {
      args.emplace_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "--repair" || a == "-repair") {
      options.repair = true;
    } else if (a == "--verify-images" || a == "-verify-images") {
      options.verifyImages = true;
    } else if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage(base::Sprintf("unknown option %s", a));
    }
  }
  if (args.empty()) return Usage("no dataset folder");
  const std::string dir = args.front();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Usage(base::Sprintf("%s is not a folder", dir));
  }
  std::vector<std::string> sets(args.begin() + 1, args.end());
  if (sets.empty()) sets = ListSets(dir);
  // A repair beside a running writer would fight it: the folder's lock
  // keeps them apart.
  std::unique_ptr<FolderLock> lock;
  if (options.repair) {
    auto [taken, err] = FolderLock::Take(dir);
    if (err) {
      std::fprintf(stderr, "dv-dataset: %s\n", err.Text().c_str());
      return 1;
    }
    lock = std::move(taken);
  }
  std::size_t bad = 0;
  for (const std::string& name : sets) {
    const SetReport r = CheckSet(dir, name, options);
    for (const std::string& p : r.problems) Print(name + ": " + p);
    for (const std::string& p : r.repairs) Print(name + ": repaired: " + p);
    if (options.repair) {
      for (const std::string& p : r.remaining) Print(name + ": left: " + p);
    }
    std::string summary = base::Sprintf("%s: %d lines, ", name, r.lines);
    if (r.problems.empty()) {
      summary += "OK";
    } else if (options.repair) {
      summary += base::Sprintf("%d problems, %d repairs, %d left",
                               r.problems.size(), r.repairs.size(),
                               r.remaining.size());
    } else {
      summary += base::Sprintf("%d problems", r.problems.size());
    }
    Print(summary);
    if (!r.remaining.empty()) ++bad;
  }
  Print(bad == 0 ? base::Sprintf("%d record sets checked in %s: all hold",
                                 sets.size(), dir)
                 : base::Sprintf("%d record sets checked in %s: %d with "
                                 "problems",
                                 sets.size(), dir, bad));
  std::fflush(stdout);
  return bad == 0 ? 0 : 1;
}

}  // namespace drivlet::dataset
