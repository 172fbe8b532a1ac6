// dv-dataset review DIR [SET...]: a review page per record set, its
// thumbnails, and the dataset's index page.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "cmd/dv-dataset/commands.h"
#include "review/file.h"
#include "review/info.h"
#include "review/page.h"
#include "review/set_data.h"
#include "review/thumbs.h"

namespace drivlet::dvdataset {
namespace {

constexpr char kUsage[] =
    "usage: dv-dataset review DIR [SET...] [--threads N]\n"
    "  Writes review.html into each record set's folder of the dataset\n"
    "  folder DIR (all of them when no SET is named), with the thumbnails\n"
    "  it shows in the set's thumbs/ (made once), and DIR/index.html\n"
    "  listing the sets. The pages need no network: open them from disk.\n"
    "  --threads N  thumbnail threads (default: one per usable processor)\n";

// File names and error texts from the dataset end up in these messages, so unprintable bytes are
// escaped before they reach the terminal.
void Warn(const std::string& text) {
  std::fprintf(stderr, "dv-dataset review: %s\n",
               base::EscapeUnprintable(text).c_str());
}

// Follows symbolic links, and takes a failed stat as absence, whatever the reason for the failure.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Once the arguments are accepted, a set that cannot be read, thumbnailed or written only turns
// the status to 1. The loop goes on to the other sets and the index is still written.
int RunReview(int argc, char** argv) {
  CommandArgs args;
  if (!ParseCommandArgs(argc, argv, kUsage, {}, {"threads"}, args)) return 2;
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.positional.empty()) {
    return UsageFailure("review", "no dataset folder", kUsage);
  }
  review::ThumbOptions options;
  // "threads" is the one option name passed to the parser, so the loop reads the value without
  // looking at the name.
  for (const auto& [name, value] : args.options) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // "8x" stops at the x, so *end is not the terminator. An empty value would pass that test and
    // needs its own. A number too large for long comes back as LONG_MAX and fails the upper limit.
    if (value.empty() || *end != '\0' || n < 1 || n > 256) {
      return UsageFailure("review",
                          "bad --threads " + base::Quote(value) +
                              ": want a number from 1 to 256",
                          kUsage);
    }
    options.threads = static_cast<unsigned>(n);
  }
  const std::string dir = args.positional.front();
  auto [all, listErr] = review::ListSets(dir);
  if (listErr) {
    Warn(listErr.Text());
    return 1;
  }
  std::set<std::string> wanted(args.positional.begin() + 1,
                               args.positional.end());
  // Names are checked before any set is touched, so a mistyped one leaves the dataset unchanged.
  // The binary search relies on ListSets returning its names sorted.
  for (const std::string& name : wanted) {
    if (!std::binary_search(all.begin(), all.end(), name)) {
      return UsageFailure("review", "no set " + name + " in " + dir, kUsage);
    }
  }
  char real[PATH_MAX];
  const std::string absolute = ::realpath(dir.c_str(), real) ? real : dir;

  int status = 0;
  std::vector<review::SetData> sets;
  std::vector<review::Figures> figures;
  std::vector<bool> hasPage;
  for (const std::string& name : all) {
    // A set that cannot be read is skipped before any of the three vectors grows, which keeps
    // sets, figures and hasPage matched by position.
    auto [set, err] = review::ReadSet(dir, name);
    if (err) {
      Warn(err.Text());
      status = 1;
      continue;
    }
    // Computed for sets not named on the command line too, since the index lists them all.
    review::Figures f = review::ComputeFigures(set);
    const bool reviewNow = wanted.empty() || wanted.count(name) > 0;
    if (reviewNow) {
      const review::ThumbReport report = review::MakeThumbs(set, options);
      std::set<std::string> failed;
      for (const std::string& line : report.failed) {
        // A failure line starts with the image name: "7.jpg: reason" yields "7.jpg", which is
        // compared with r.image below. Without a colon the whole line is taken.
        failed.insert(line.substr(0, line.find(':')));
        Warn("set " + name + ": no thumbnail for " + line);
      }
      if (!report.failed.empty()) status = 1;
      std::vector<bool> hasThumb;
      for (const review::Record& r : set.records) {
        hasThumb.push_back(failed.count(r.image) == 0);
      }
      const std::string page = review::ReviewPage(set, f, absolute, hasThumb);
      if (base::Error werr =
              review::ReplaceFile(set.dir, review::kReviewPage, page)) {
        Warn("set " + name + ": unable to write " + review::kReviewPage + ": " +
             werr.Text());
        status = 1;
      } else {
        std::printf(
            "set %s: %zu records, %llu thumbnails made, %llu kept, %s\n",
            name.c_str(), set.records.size(),
            static_cast<unsigned long long>(report.made),
            static_cast<unsigned long long>(report.kept),
            (set.dir + "/" + review::kReviewPage).c_str());
      }
    }
    // Asks the disk instead of reviewNow: a set not named in this run may have a page from an
    // earlier one.
    hasPage.push_back(Exists(set.dir + "/" + review::kReviewPage));
    figures.push_back(f);
    // The move comes last because set.dir is still needed above.
    sets.push_back(std::move(set));
  }
  const std::string index = review::IndexPage(sets, figures, hasPage);
  if (base::Error err = review::ReplaceFile(dir, review::kIndexPage, index)) {
    Warn(std::string("unable to write ") + review::kIndexPage + ": " +
         err.Text());
    return 1;
  }
  std::printf("index: %s/%s\n", absolute.c_str(), review::kIndexPage);
  std::fflush(stdout);
  return status;
}

}  // namespace drivlet::dvdataset
