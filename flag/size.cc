// Byte sizes: one table of units for reading and for writing them.
#include "flag/size.h"

#include <limits>

namespace drivlet::flag {
namespace {

// Binary units first: where both forms are as short, the listing shows
// the binary one, as buffer sizes mostly are.
constexpr struct {
  const char* name;
  std::uint64_t size;
} kUnits[] = {
    {"Ti", 1ull << 40},
    {"Gi", 1ull << 30},
    {"Mi", 1ull << 20},
    {"Ki", 1ull << 10},
    {"T", 1000ull * 1000 * 1000 * 1000},
    {"G", 1000ull * 1000 * 1000},
    {"M", 1000ull * 1000},
    {"K", 1000ull},
};

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The multiplier of suffix, or 0 when it is no unit.
std::uint64_t Multiplier(std::string_view suffix) {
  if (!suffix.empty() && (suffix.back() == 'b' || suffix.back() == 'B')) {
    suffix.remove_suffix(1);
  }
  if (suffix.empty()) return 1;
  for (const auto& u : kUnits) {
    if (EqualFolded(suffix, u.name)) return u.size;
  }
  return 0;
}

}  // namespace

std::optional<std::string> ParseBytes(std::string_view text,
                                      std::uint64_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return "parse error";
  const std::string_view suffix = text.substr(digits);
  const std::uint64_t multiplier = Multiplier(suffix);
  if (multiplier == 0) {
    // A sign, a point or a space after the digits is a malformed number;
    // letters are a unit this parser does not know.
    const char c = suffix[0];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return "parse error";
    }
    return "unknown size suffix: use K, M, G, T or Ki, Mi, Gi, Ti";
  }
  if (negative) return "must not be negative";
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    if (n > (kMax - d) / 10) return "value out of range";
    n = n * 10 + d;
  }
  if (n > kMax / multiplier) return "value out of range";
  out = n * multiplier;
  return std::nullopt;
}

std::string BytesText(std::uint64_t n) {
  std::string best = std::to_string(n);
  if (n == 0) return best;
  for (const auto& u : kUnits) {
    if (n % u.size != 0) continue;
    std::string text = std::to_string(n / u.size) + u.name;
    if (text.size() < best.size()) best = std::move(text);
  }
  return best;
}

}  // namespace drivlet::flag
