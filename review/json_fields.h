// Typed reads of the members of the dataset's JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/json_read.h"

namespace drivlet::review {

// The member key of obj as a number, when it is one.
std::optional<double> NumberMember(const dataset::Json& obj,
                                   std::string_view key);
// The member key of obj as a whole number from 0 to 2^53, when it is one.
bool IndexMember(const dataset::Json& obj, std::string_view key,
                 std::uint64_t& out);
// The member key of obj as a string, when it is one.
bool StringMember(const dataset::Json& obj, std::string_view key,
                  std::string& out);

}  // namespace drivlet::review
