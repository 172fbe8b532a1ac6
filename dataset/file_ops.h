// Whole writes, no-replace renames and atomic replacements through the
// file-system seam.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dataset/file_system.h"

namespace drivlet::dataset {

// Writes all of data to fd; false with errno set (ENOSPC for a write that
// took nothing). done, when not null, gets the bytes written.
bool WriteAll(FileSystem& fs, int fd, std::string_view data,
              std::size_t* done = nullptr);

// Renames from to to within dirFd unless to exists: 0, or the errno
// (EEXIST then).
int RenameNoReplace(FileSystem& fs, int dirFd, const char* from,
                    const char* to);

// Writes text into dirFd as path, by way of temp renamed over it: 0, or
// the errno.
int WriteReplacing(FileSystem& fs, int dirFd, const std::string& temp,
                   const std::string& path, const std::string& text);

}  // namespace drivlet::dataset
