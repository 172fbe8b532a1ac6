// A JSON reader for the dataset's files (catalog lines, the manifest,
// exclusions.json): the whole text is one value, nothing but white space
// after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace drivlet::review {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's decoded value
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in order

  // The member named key of an object, or null if there is none.
  const JsonValue* Find(std::string_view key) const;
  bool IsNull() const { return kind == kNull; }
};

// Parses text as one JSON value. Fails with "<what was wrong> at byte N"
// (N from 1) on bad syntax, invalid escapes, or nesting deeper than 64.
base::Result<JsonValue> ParseJson(std::string_view text);

// The member key of obj as a number when it is one.
bool NumberMember(const JsonValue& obj, std::string_view key, double& out);
// The member key of obj as a whole number from 0 to 2^53 when it is one.
bool IndexMember(const JsonValue& obj, std::string_view key,
                 std::uint64_t& out);
// The member key of obj as a string when it is one.
bool StringMember(const JsonValue& obj, std::string_view key,
                  std::string& out);

}  // namespace drivlet::review
