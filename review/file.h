// Whole-file reads and replacements for the files the review tools keep
// in a set folder.
#pragma once

#include <string>

#include "base/error.h"

namespace drivlet::review {

// The whole file at path. Fails with the system's reason ("No such file or
// directory"); missing, when given, tells whether the file does not exist.
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        bool* missing = nullptr);

// Replaces dir/name with text: written to the hidden dir/.name.PID.new,
// synced (unless sync is false: the caller syncs many at once), renamed
// over dir/name, and the folder synced, so a reader sees the old file or
// the new one, never a part. Fails with the system's reason.
base::Error ReplaceFile(const std::string& dir, const std::string& name,
                        const std::string& text, bool sync = true);

}  // namespace drivlet::review
