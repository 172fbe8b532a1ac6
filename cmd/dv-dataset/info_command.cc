// dv-dataset info DIR [SET...]: what each record set holds, from its
// catalog and manifest alone.
#include <cstdio>

#include "base/format.h"
#include "cmd/dv-dataset/commands.h"
#include "review/info.h"
#include "review/set_data.h"

namespace drivlet::dvdataset {

namespace {

constexpr char kUsage[] =
    "usage: dv-dataset info DIR [SET...] [--json]\n"
    "  Per record set of the dataset folder DIR (all of them when no SET is\n"
    "  named): records, duration, frame rate, size, runs, gaps, steering,\n"
    "  steering age, refused records and exclusions, then a total line.\n"
    "  --json  the same as one JSON document\n";

}  // namespace

int RunInfo(int argc, char** argv) {
  CommandArgs args;
  if (!ParseCommandArgs(argc, argv, kUsage, {"json"}, {}, args)) return 2;
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.positional.empty()) {
    return UsageFailure("info", "no dataset folder", kUsage);
  }
  const std::string dir = args.positional.front();
  std::vector<std::string> names(args.positional.begin() + 1,
                                 args.positional.end());
  if (names.empty()) {
    auto [all, err] = review::ListSets(dir);
    if (err) {
      std::fprintf(stderr, "dv-dataset info: %s\n",
                   base::EscapeUnprintable(err.Text()).c_str());
      return 1;
    }
    names = std::move(all);
  }
  std::vector<review::SetData> sets;
  std::vector<review::Figures> figures;
  int status = 0;
  for (const std::string& name : names) {
    auto [set, err] = review::ReadSet(dir, name);
    if (err) {
      std::fprintf(stderr, "dv-dataset info: %s\n",
                   base::EscapeUnprintable(err.Text()).c_str());
      // An unknown set is a usage error; a damaged one a failure.
      status = err.Text().rfind("no set ", 0) == 0 ? 2 : 1;
      continue;
    }
    figures.push_back(review::ComputeFigures(set));
    sets.push_back(std::move(set));
  }
  const bool json = !args.options.empty();
  const std::string out =
      json ? review::InfoJson(sets, figures) : review::InfoText(sets, figures);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}

}  // namespace drivlet::dvdataset
