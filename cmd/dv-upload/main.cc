// dv-upload: sends the finished record sets of a dataset folder to
// S3-compatible object storage, until SIGINT or SIGTERM or, with -once,
// until what is finished has gone.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/version.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "cmd/dv-upload/progress.h"
#include "dataset/console.h"
#include "flag/flag.h"
#include "log/plain.h"
#include "service/part.h"
#include "upload/s3.h"
#include "upload/sets.h"
#include "upload/uploader.h"

namespace {

using namespace drivlet;
using Clock = std::chrono::steady_clock;

constexpr char kDefaultDir[] = "dataset";
constexpr std::int64_t kDefaultSettle = 60;
constexpr std::int64_t kDefaultParallel = 4;
// 8 MiB, that is 8388608 bytes.
constexpr std::uint64_t kDefaultPartSize = std::uint64_t{8} << 20;
constexpr std::int64_t kDefaultScanInterval = 5;
// With -once and no -give-up, a storage that never answers ends the run
// after this long instead of holding it for ever.
constexpr std::int64_t kOnceGiveUp = 600;
// How often the ticker thread wakes. Off a terminal it prints at every kProgressTicks-th wake, so
// about every ten seconds.
constexpr std::chrono::seconds kTick{1};
constexpr int kProgressTicks = 10;
// S3 refuses smaller parts (but the last).
constexpr std::uint64_t kMinPartSize = std::uint64_t{5} << 20;
// 5368709120 bytes, which does not fit in 32 bits, hence the 64-bit operand of the shift.
constexpr std::uint64_t kMaxPartSize = std::uint64_t{5} << 30;

// The initial values double as the flags' defaults. A giveUp of 0 means retrying for ever, and a
// keepFreeBytes of 0 means that uploaded sets are removed without regard to free space.
struct Settings {
  std::string datasetDir;
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string vehicle;
  std::int64_t settle = kDefaultSettle;
  std::int64_t parallel = kDefaultParallel;
  std::uint64_t partSize = kDefaultPartSize;
  std::int64_t scanInterval = kDefaultScanInterval;
  std::int64_t giveUp = 0;
  std::uint64_t keepFreeBytes = 0;
  bool once = false;
  bool virtualHost = false;
  bool deleteAfterUpload = false;
};

// _Exit skips the flushing that a normal exit does, so the streams are flushed by hand first.
[[noreturn]] void UsageError(const std::string& message) {
  std::string text = message + "\n" + flag::CommandLine().UsageText();
  std::fputs(text.c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

// One byte of the zeroed buffer is held back, so a name cut to fit still ends in a terminator. On
// failure or an empty name the result is "vehicle", which keeps the default of -vehicle non-empty.
std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
    return "vehicle";
  }
  return buf;
}

// Makes an unset variable and an empty one look the same to the callers, and keeps a null pointer
// out of std::string.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

// Each variable is given its environment value before its flag is defined, so an argument wins
// over the environment, and that over the built-in default. All checks follow the parse and end
// the process through UsageError, so on return the settings are within the ranges the rest of the
// program counts on. The access keys have no flag and come from the environment alone.
void ReadSettings(Settings& s, upload::S3Config& c, int argc, char** argv) {
  flag::FlagSet& flags = flag::CommandLine();
  cli::SetDefaultValueFromEnv(s.datasetDir, "DATASET_DIR", kDefaultDir);
  flags.String("dataset-dir", s.datasetDir,
               "Folder of the dataset, one folder per record set in it, use "
               "DATASET_DIR env if arg not set");
  cli::SetDefaultValueFromEnv(s.endpoint, "AWS_ENDPOINT_URL", "");
  flags.String("endpoint", s.endpoint,
               "URL of the object storage (http:// or https://), use "
               "AWS_ENDPOINT_URL env if arg not set");
  cli::SetDefaultValueFromEnv(s.bucket, "UPLOAD_BUCKET", "");
  flags.String("bucket", s.bucket,
               "Bucket the sets go to, use UPLOAD_BUCKET env if arg not set");
  cli::SetDefaultValueFromEnv(s.prefix, "UPLOAD_PREFIX", "");
  flags.String("prefix", s.prefix,
               "Key prefix in the bucket, before <vehicle>/<set>/, use "
               "UPLOAD_PREFIX env if arg not set");
  cli::SetDefaultValueFromEnv(s.vehicle, "UPLOAD_VEHICLE", HostName());
  flags.String("vehicle", s.vehicle,
               "Name of this vehicle in the keys, use UPLOAD_VEHICLE env if "
               "arg not set, else the host name");
  flags.Int64("settle", s.settle,
              "Seconds without a new record after which a set counts as "
              "finished");
  flags.Int64("parallel", s.parallel, "Files or parts sent at the same time");
  flags.Bytes("part-size", s.partSize,
              "Bytes per part; larger files go as multipart uploads");
  flags.Int64("scan-interval", s.scanInterval,
              "Seconds between looks for finished sets");
  flags.Int64("give-up", s.giveUp,
              "Seconds a failing request is retried; 0: for ever (600 with "
              "-once)");
  flags.Bool("once", s.once,
             "Upload what is finished, then exit (0 when all went, 1 on an "
             "error)");
  flags.Bool("virtual-host", s.virtualHost,
             "Address the bucket as <bucket>.<host> instead of <host>/<bucket>");
  flags.Bool("delete-after-upload", s.deleteAfterUpload,
             "Remove a set's local files once the bucket holds all of them "
             "and the manifest");
  flags.Bytes("keep-free-bytes", s.keepFreeBytes,
              "With -delete-after-upload: remove uploaded sets, oldest "
              "first, only while fewer bytes than this are free");
  flags.Version(std::string("dv-upload ") + base::kVersion);
  flag::ParseCommandLine(argc, argv);
  if (!flags.Args().empty()) {
    UsageError("unexpected argument: " + flags.Args().front());
  }
  if (s.datasetDir.empty()) UsageError("empty -dataset-dir");
  if (s.endpoint.empty()) {
    UsageError("no endpoint: set -endpoint or AWS_ENDPOINT_URL");
  }
  if (auto err = upload::CheckEndpoint(s.endpoint)) {
    UsageError("invalid -endpoint " + flag::MaskUriPassword(s.endpoint) +
               ": " + err.Text());
  }
  if (s.bucket.empty()) UsageError("no bucket: set -bucket or UPLOAD_BUCKET");
  while (!s.prefix.empty() && s.prefix.front() == '/') s.prefix.erase(0, 1);
  while (!s.prefix.empty() && s.prefix.back() == '/') s.prefix.pop_back();
  // The vehicle name is one level of the object keys, so a slash in it would add another level.
  if (s.vehicle.empty() || s.vehicle.find('/') != std::string::npos) {
    UsageError("invalid -vehicle: must be a name without \"/\"");
  }
  // Does not return, because UsageError ends the process.
  auto negative = [](const char* name, std::int64_t v) {
    UsageError("invalid value " + std::to_string(v) + " for flag -" + name +
               ": must not be negative");
  };
  if (s.settle < 0) negative("settle", s.settle);
  if (s.giveUp < 0) negative("give-up", s.giveUp);
  if (s.parallel < 1 || s.parallel > 64) {
    UsageError("invalid value " + std::to_string(s.parallel) +
               " for flag -parallel: must be 1 to 64");
  }
  if (s.partSize < kMinPartSize || s.partSize > kMaxPartSize) {
    UsageError("invalid value " + std::to_string(s.partSize) +
               " for flag -part-size: must be 5Mi to 5Gi");
  }
  if (s.scanInterval < 1) {
    UsageError("invalid value " + std::to_string(s.scanInterval) +
               " for flag -scan-interval: must be at least 1");
  }
  if (s.keepFreeBytes > 0 && !s.deleteAfterUpload) {
    UsageError("-keep-free-bytes needs -delete-after-upload");
  }
  c.endpoint = s.endpoint;
  c.bucket = s.bucket;
  c.virtualHost = s.virtualHost;
  c.accessKey = Env("AWS_ACCESS_KEY_ID");
  c.secretKey = Env("AWS_SECRET_ACCESS_KEY");
  c.sessionToken = Env("AWS_SESSION_TOKEN");
  // Assigned only when set, so that otherwise the region S3Config starts with stays in place.
  if (!Env("AWS_REGION").empty()) c.region = Env("AWS_REGION");
  c.caBundle = Env("AWS_CA_BUNDLE");
  if (c.accessKey.empty() || c.secretKey.empty()) {
    UsageError("no keys: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  // Has to come before the copy into c.giveUpAfter. An explicit -give-up 0 cannot be told from the
  // default here, so with -once it becomes 600 as well.
  if (s.once && s.giveUp == 0) s.giveUp = kOnceGiveUp;
  c.giveUpAfter = std::chrono::seconds(s.giveUp);
}

// Looks for finished sets and uploads them, one at a time. Start on the
// main thread; Stop from the signal watcher: it ends the transfers, and
// returns once the state in hand is saved.
class UploadService : public service::Part {
 public:
  // Keeps references only, so all four arguments must outlive the service.
  UploadService(upload::Transfers& transfers, upload::SetUploader& uploader,
                dataset::Console& console, const Settings& s)
      : transfers(transfers), uploader(uploader), console(console), s(s) {}

  // Blocks the calling thread until a stop, a fatal error or, with -once, the end of the first
  // scan. Progress is printed by a second thread, which is joined before the return. It returns no
  // error even after failed uploads: those are read from Failed().
  base::Error Start() override {
    std::thread ticker([this] { Tick(); });
    for (;;) {
      // The scan precedes the wait, so the first one starts at once and -once makes exactly one.
      Scan();
      if (s.once || fatal || Stopping()) break;
      base::MutexLock lock(mu);
      const auto until = Clock::now() + std::chrono::seconds(s.scanInterval);
      // The deadline is fixed before the loop, so waking early does not lengthen the interval. A
      // stop ends the wait at once.
      while (!stopping && wake.WaitUntil(mu, until)) {
      }
      if (stopping) break;
    }
    {
      // Must come before the join: done is what ends Tick, and it is also what Stop waits for.
      base::MutexLock lock(mu);
      done = true;
      wake.NotifyAll();
    }
    ticker.join();
    return {};
  }

  // Sets stopping before it ends the transfers, so that when the interrupted upload returns, Scan
  // sees a stop and not a failure. Waiting on wake gives up mu, which Scan and Start need in order
  // to finish. It relies on Start running, since only Start sets done.
  void Stop() override {
    base::MutexLock lock(mu);
    stopping = true;
    transfers.Stop();
    wake.NotifyAll();
    while (!done) wake.Wait(mu);
  }

  // Meant to be read after Start has returned. Neither flag is ever cleared, so one failed set
  // marks the whole run even if a later scan uploads it.
  bool Failed() const { return failed || fatal; }

 private:
  // Takes mu itself, so call it without holding mu.
  bool Stopping() {
    base::MutexLock lock(mu);
    return stopping;
  }

  // Ends the status line first, so that the message does not run into a half-drawn one on a
  // terminal.
  void Say(const std::string& msg) {
    std::string line =
        log::PlainLog::FormatLine(std::chrono::system_clock::now(), msg);
    if (line.empty() || line.back() != '\n') line += '\n';
    console.EndStatus();
    console.Line(line);
  }

  // One pass over the dataset, in a fixed order: finish removals that were cut short, report sets
  // that are open or refused, upload the finished ones, then free space if asked to. Runs on the
  // main thread, and checks for a stop before and after each upload.
  void Scan() {
    // Done before the sets are chosen, so that a folder with a removal under way is dealt with
    // before ChooseSets looks at the dataset.
    for (const std::string& set : upload::RemovalsBegun(s.datasetDir)) {
      if (auto err = upload::RemoveSet(s.datasetDir, set)) {
        Say("unable to finish removing set " + set + ": " + err.Text());
      } else {
        Say("Removed set " + set + " (its removal had begun before)");
      }
    }
    const upload::SetChoice choice = upload::ChooseSets(
        s.datasetDir, std::chrono::seconds(s.settle),
        std::chrono::system_clock::now());
    for (const std::string& set : choice.open) {
      // insert yields true only the first time, so a set that stays open over many scans is
      // mentioned once.
      if (reportedOpen.insert(set).second) {
        Say("Waiting for set " + set + " to settle");
      }
    }
    for (const auto& [set, problem] : choice.refused) {
      // The key holds the problem as well as the name, so a set refused for a new reason is
      // reported again.
      if (reportedRefused.insert(set + "\n" + problem).second) {
        Say("Not uploading set " + set + ": " + problem);
      }
    }
    for (const std::string& set : choice.finished) {
      if (Stopping()) return;
      // Lets Tick print progress; it stays silent between uploads.
      busy = true;
      const auto began = Clock::now();
      const upload::Outcome out = uploader.Upload(set);
      busy = false;
      // An upload cut off by Stop is neither reported nor counted as failed, so stopping does not
      // by itself change the exit status.
      if (Stopping()) return;
      if (out.err) {
        // Said once per set and error: a service tries again at every
        // scan.
        if (reportedFailed.insert(set + "\n" + out.err.Text()).second) {
          Say("unable to upload set " + set + ": " + out.err.Text());
        }
        // A fatal error gives up the remaining sets and ends the loop in Start. Any other error
        // leaves this set for a later scan and goes on to the next.
        if (out.fatal) {
          fatal = true;
          return;
        }
        failed = true;
        continue;
      }
      // No summary for a set that was already uploaded, as nothing was sent for it now.
      if (!out.alreadyUploaded) {
        Say(upload::SummaryText(uploader.Snapshot(), out,
                                Clock::now() - began));
      }
      // Also reached for a set that was already uploaded, so one whose removal failed earlier gets
      // another try if it is chosen again.
      if (s.deleteAfterUpload && s.keepFreeBytes == 0) Remove(set);
    }
    if (s.deleteAfterUpload && s.keepFreeBytes > 0) {
      // Free space is measured anew before each removal. To keep 10 GB with 7 GB free and sets of
      // 2 GB, two sets go (7, 9, 11) and the third look ends the loop. If the space cannot be read
      // or a removal fails, nothing more is removed in this scan.
      for (const std::string& set : upload::UploadedSets(s.datasetDir)) {
        auto [free, err] = upload::FreeBytes(s.datasetDir);
        if (err || free >= s.keepFreeBytes) break;
        if (!Remove(set)) break;
      }
    }
  }

  // Removes the set's local files once a listing shows the bucket has all
  // of them; true when removed.
  bool Remove(const std::string& set) {
    upload::OpError fail;
    // The bucket is asked right before the deletion, because the local copy may be the only other
    // one. An error and an incomplete listing both keep the files.
    auto [complete, err] = uploader.FullyInBucket(set, &fail);
    if (err) {
      Say("not removing set " + set + ": " + err.Text());
      // A fatal code here ends the service just as a fatal upload does.
      if (upload::FatalCode(fail.code)) fatal = true;
      return false;
    }
    if (!complete) {
      Say("not removing set " + set + ": the bucket lacks some of its files");
      return false;
    }
    if (auto e = upload::RemoveSet(s.datasetDir, set)) {
      Say("unable to remove set " + set + ": " + e.Text());
      failed = true;
      return false;
    }
    Say("Removed set " + set + ": all of it is in the bucket");
    return true;
  }

  // Body of the ticker thread, which runs until done is set. The rate covers the time since the
  // last output, not since the start of the set, because lastBytes and last move only when
  // something is printed.
  void Tick() {
    std::uint64_t lastBytes = 0;
    std::string lastSet;
    auto last = Clock::now();
    for (int n = 1;; ++n) {
      {
        base::MutexLock lock(mu);
        // done is tested before waiting because the notification may have come while this thread
        // was printing, and would then be missed. The lock is released before the console is used.
        if (!done) wake.WaitUntil(mu, Clock::now() + kTick);
        if (done) return;
      }
      if (!busy) continue;
      const upload::Progress p = uploader.Snapshot();
      const auto now = Clock::now();
      // A new set restarts the baseline. Then now equals last, secs is 0 and the rate is given as
      // 0 instead of dividing by zero.
      if (p.set != lastSet) {
        lastSet = p.set;
        lastBytes = p.bytesSent;
        last = now;
      }
      const double secs = std::chrono::duration<double>(now - last).count();
      const double rate =
          secs > 0 ? static_cast<double>(p.bytesSent - lastBytes) / secs : 0;
      if (console.Terminal()) {
        console.Status(upload::StatusText(p, rate));
        lastBytes = p.bytesSent;
        // On a terminal the baseline moves at each tick, so the rate is that of about the last
        // second.
        last = now;
      } else if (n % kProgressTicks == 0) {
        // Between these lines the baseline stays put: 50 MB more over 10 s gives 5.0 MB/s. n also
        // counts idle ticks, so the first line of a set may come sooner than ten ticks after its
        // start.
        console.Line(upload::ProgressLine(p, rate));
        lastBytes = p.bytesSent;
        last = now;
      }
    }
  }

  upload::Transfers& transfers;
  upload::SetUploader& uploader;
  dataset::Console& console;
  const Settings& s;
  std::set<std::string> reportedOpen;     // main thread only
  std::set<std::string> reportedRefused;  // main thread only
  std::set<std::string> reportedFailed;   // main thread only
  // Written by the main thread and read by the ticker without mu, hence atomic.
  std::atomic<bool> busy{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> fatal{false};
  base::Mutex mu;
  // Shared by three waits: Start waits for stopping or its deadline, Tick for done or the next
  // tick, and Stop for done. That is why both signals use NotifyAll.
  base::CondVar wake;
  bool stopping GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Everything below lives until the process ends: the option set holds
  // references to the settings, and the signal watcher uses the service.
  auto* s = new Settings();
  auto* config = new upload::S3Config();
  ReadSettings(*s, *config, argc, argv);
  auto* console = new dataset::Console(::isatty(STDERR_FILENO) == 1);
  // Captures the console pointer by value, so the copies held by the hooks stay valid after main's
  // locals are gone.
  auto say = [console](const std::string& msg) {
    std::string line =
        log::PlainLog::FormatLine(std::chrono::system_clock::now(), msg);
    if (line.empty() || line.back() != '\n') line += '\n';
    console->EndStatus();
    console->Line(line);
  };
  upload::Transfers::Hooks hooks;
  hooks.unreachable = [say](const std::string& reason) {
    say("storage unreachable: " + reason + "; retrying until it answers");
  };
  hooks.reachable = [say](Clock::duration d) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f",
                  std::chrono::duration<double>(d).count());
    say(std::string("storage reachable again after ") + secs + " s");
  };
  // The cast loses nothing, as ReadSettings has limited parallel to 1 to 64.
  auto* transfers =
      new upload::Transfers(*config, static_cast<int>(s->parallel), hooks);
  upload::UploadOptions options;
  options.datasetDir = s->datasetDir;
  options.bucket = s->bucket;
  options.prefix = s->prefix;
  options.vehicle = s->vehicle;
  options.partSize = s->partSize;
  options.parallel = static_cast<int>(s->parallel);
  auto* uploader = new upload::SetUploader(*transfers, options);
  auto* service = new UploadService(*transfers, *uploader, *console, *s);
  // Builds the key for an empty set and file name and cuts its last two characters, to show the
  // destination that the sets have in common.
  say("Uploading finished sets of " + s->datasetDir + " to s3://" +
      s->bucket + "/" + upload::ObjectKey(options, "", "").substr(
                            0, upload::ObjectKey(options, "", "").size() - 2) +
      " at " + s->endpoint);
  // Has to come before Start, which holds this thread until the service ends and would leave a
  // signal without its watcher.
  cli::HandleExit(*service);
  (void)service->Start();
  std::fflush(nullptr);
  // Skips static destructors, since the signal watcher may still be running. The flush above is
  // needed because _Exit does not do it.
  std::_Exit(service->Failed() ? 1 : 0);
}
