// The JSON pieces of the dataset's files: strings, 32-bit floats that read
// back to the same value, and RFC 3339 times in UTC with nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drivlet::dataset {

// Appends s as a JSON string: in double quotes, with '"', '\' and the
// control characters below U+0020 escaped. s must be valid UTF-8 (the
// decoded strings of a record are); other bytes are copied as they are.
void AppendJsonString(std::string& out, std::string_view s);

// Appends "key": for a key that needs no escapes (the formats' own).
void AppendJsonKey(std::string& out, const char* key);

// AppendJsonString of s, or null when s is empty (an unknown time).
void AppendJsonStringOrNull(std::string& out, std::string_view s);

// Appends the shortest decimal that reads back as exactly f (as a 32-bit
// float), e.g. "0.1", "-0", "1e-05". JSON has no NaN or infinity: those are
// written as null.
void AppendJsonFloat(std::string& out, float f);

// Appends "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ" for seconds and nanos since the
// Unix epoch, in UTC, with the nine digits always written. Returns false,
// and appends nothing, when the time lies outside the years 0001 to 9999 or
// nanos is outside 0..999999999.
bool AppendRfc3339(std::string& out, std::int64_t seconds, std::int32_t nanos);

// AppendRfc3339 of a system-clock time.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

// Reads a time that AppendRfc3339 wrote, as nanoseconds since the Unix
// epoch. False for any other text.
bool ParseRfc3339(std::string_view text, std::int64_t& nanos);

// Appends a count of milliseconds with up to three decimals and at least
// one ("12.0", "40.5", "0.125"); null when it is not finite.
void AppendJsonMillis(std::string& out, double ms);

}  // namespace drivlet::dataset
