/*
 * Turns a snapshot of an upload into text: a short status for a terminal, a structured log line
 * for other outputs, and a summary once a set is done. The functions keep no state, and callers
 * pass in the rate in bytes per second. The first two share Eta, so both show the same estimate.
 */
#include "cmd/dv-upload/progress.h"

#include <cstdio>

#include "log/levelled.h"

namespace drivlet::upload {
namespace {

// Decimal megabytes, not MiB: 1500000 gives "1.5".
std::string Megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
  return buf;
}

std::string Eta(const Progress& p, double rate) {
  // The first test avoids dividing by zero, the second keeps the unsigned subtraction below from
  // wrapping.
  if (rate <= 0 || p.bytesDone >= p.bytes) return "-";
  const double secs = static_cast<double>(p.bytes - p.bytesDone) / rate;
  char buf[32];
  if (secs >= 3600) {
    std::snprintf(buf, sizeof buf, "%.0fh%02.0fm", secs / 3600,
                  static_cast<double>(static_cast<long>(secs) % 3600 / 60));
  } else if (secs >= 60) {
    std::snprintf(buf, sizeof buf, "%.0fm%02lds", secs / 60 - 0.5,
                  static_cast<long>(secs) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%.0fs", secs);
  }
  return buf;
}

}  // namespace

std::string StatusText(const Progress& p, double rate) {
  return "set " + p.set + ": " + std::to_string(p.filesDone) + "/" +
         std::to_string(p.files) + " files, " + Megabytes(p.bytesDone) + "/" +
         Megabytes(p.bytes) + " MB, " + Megabytes(static_cast<std::uint64_t>(
                                            rate)) +
         " MB/s, ETA " + Eta(p, rate);
}

std::string ProgressLine(const Progress& p, double rate) {
  std::string line = log::LevelledLog::FormatText(
      std::chrono::system_clock::now(), log::Level::kInfo, "progress",
      {{"set", p.set},
       {"files", std::to_string(p.filesDone)},
       {"files_total", std::to_string(p.files)},
       {"bytes", std::to_string(p.bytesDone)},
       {"bytes_total", std::to_string(p.bytes)},
       {"mb_per_s", Megabytes(static_cast<std::uint64_t>(rate))},
       {"eta", Eta(p, rate)}});
  // Adds a newline only where the formatter left none, so the line is never followed by a blank
  // one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// The rate counts only the bytes sent, not files that were already there: 30 MB sent of a 100 MB
// set in 10 s is 3.0 MB/s. A duration of zero gives a rate of 0.
std::string SummaryText(const Progress& p, const Outcome& out,
                        std::chrono::steady_clock::duration took) {
  const double secs = std::chrono::duration<double>(took).count();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f",
                secs > 0 ? static_cast<double>(p.bytesSent) / 1e6 / secs : 0);
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", secs);
  return "Uploaded set " + p.set + ": " + std::to_string(p.files) +
         " files, " + Megabytes(p.bytes) + " MB; sent " +
         std::to_string(out.filesSent) + " files (" +
         Megabytes(p.bytesSent) + " MB), " + std::to_string(out.filesFound) +
         " already there; " + time + " s, " + rate + " MB/s";
}

}  // namespace drivlet::upload
