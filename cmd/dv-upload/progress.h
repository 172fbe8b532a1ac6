// dv-upload's lines: the status line on a terminal, the progress line
// every ten seconds otherwise, and the summary of each set.
#pragma once

#include <chrono>
#include <string>

#include "upload/uploader.h"

namespace drivlet::upload {

// "set 2027...-1: 120/2001 files, 12.0/200.1 MB, 40.2 MB/s, ETA 5s".
std::string StatusText(const Progress& p, double bytesPerSecond);

// The key=value fields of the progress line.
std::string ProgressLine(const Progress& p, double bytesPerSecond);

// The set's summary: files sent and found, bytes, time, rate.
std::string SummaryText(const Progress& p, const Outcome& out,
                        std::chrono::steady_clock::duration took);

}  // namespace drivlet::upload
