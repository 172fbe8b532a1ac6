// Typed member reads.
#include "review/json_fields.h"

#include <cmath>
#include <cstdlib>

namespace drivlet::review {

// dataset::Json keeps a number as its text, so it is converted here; a missing key and a value of
// another kind give the same nullopt.
std::optional<double> NumberMember(const dataset::Json& obj,
                                   std::string_view key) {
  const dataset::Json* v = obj.Find(key);
  if (!v || v->kind != dataset::Json::kNumber) return std::nullopt;
  return std::strtod(v->text.c_str(), nullptr);
}

bool IndexMember(const dataset::Json& obj, std::string_view key,
                 std::uint64_t& out) {
  const std::optional<double> d = NumberMember(obj, key);
  // The range test also refuses the infinity strtod gives for 1e400, and it must pass before the
  // cast, which is undefined for a double outside uint64_t.
  if (!d || !(*d >= 0 && *d <= 9007199254740992.0) || std::floor(*d) != *d) {
    return false;
  }
  out = static_cast<std::uint64_t>(*d);
  return true;
}

bool StringMember(const dataset::Json& obj, std::string_view key,
                  std::string& out) {
  const dataset::Json* v = obj.Find(key);
  if (!v || v->kind != dataset::Json::kString) return false;
  out = v->text;
  return true;
}

}  // namespace drivlet::review
