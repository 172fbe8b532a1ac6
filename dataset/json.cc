// JSON text for the catalog and the manifest.
#include "dataset/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace drivlet::dataset {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int& year, unsigned& month,
                   unsigned& day) {
  // Moves day 0 to 0000-03-01. Years counted from March have the leap day at their end, and 400 of
  // them always make 146097 days.
  days += 719468;
  // Division drops the fraction toward zero; the offset makes it round down for negative counts,
  // so day -1 falls in era -1.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, with 153 days to each five. Day 0 (1970-01-01) reaches here with
  // doy 306, giving mp 10, then day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the 1: 369 + 1600 +
  // 1 is 1970.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// The day count since 1970-01-01 of a civil date (the inverse of
// CivilFromDays).
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  // Back to years that start in March: 1970-01-01 becomes year 1969 with doy 306, and the sum
  // below comes to 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 +
                       day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    // char may be signed; without the cast the bytes of multi-byte UTF-8 would be negative and be
    // escaped as control characters.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendJsonKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void AppendJsonStringOrNull(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, s);
  }
}

void AppendJsonFloat(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[32];
  // The buffer holds any finite float: a long one such as -1.1754944e-38 takes 14 characters.
  // Unlike printf, to_chars ignores the locale.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, r.ptr);
}

bool AppendRfc3339(std::string& out, std::int64_t seconds, std::int32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos < 0 ||
      nanos > 999999999) {
    return false;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // The remainder of a negative time is negative: -1 becomes second 86399 of day -1, that is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char buf[40];
  // Always 30 characters, since the range check above keeps the year to four digits.
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09dZ", year, month, day,
      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
      static_cast<int>(rest % 60), static_cast<int>(nanos));
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  std::int64_t s = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // The overload above refuses negative nanos, so -1 ns is passed as second -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  // The result needs no check: 64 bits of nanoseconds reach only from 1677 to 2262.
  AppendRfc3339(out, s, static_cast<std::int32_t>(frac));
}

bool ParseRfc3339(std::string_view text, std::int64_t& nanos) {
  // YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  // sizeof counts the closing zero byte. Equal lengths let the loop index both strings with i.
  if (text.size() != sizeof kShape - 1) return false;
  std::int64_t v[7] = {};
  int field = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] != 'd') {
      if (text[i] != kShape[i]) return false;
      // Each separator moves on to the next number. The final Z moves field to 7, but no digit
      // follows, so v is not written past its end.
      ++field;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return false;
    v[field] = v[field] * 10 + (text[i] - '0');
  }
  const auto month = static_cast<unsigned>(v[1]);
  const auto day = static_cast<unsigned>(v[2]);
  if (v[0] < 1 || month < 1 || month > 12 || day < 1 || day > 31 ||
      v[3] > 23 || v[4] > 59 || v[5] > 60) {
    return false;
  }
  const std::int64_t days =
      DaysFromCivil(static_cast<int>(v[0]), month, day);
  nanos = ((days * 24 + v[3]) * 60 + v[4]) * 60 + v[5];
  nanos = nanos * 1000000000 + v[6];
  return true;
}

void AppendJsonMillis(std::string& out, double ms) {
  if (!std::isfinite(ms)) {
    out += "null";
    return;
  }
  char buf[48];
  // Rounds to three decimals first, so 0.0004 becomes 0.000 and then 0.0.
  int n = std::snprintf(buf, sizeof buf, "%.3f", ms);
  // Trailing zeros go, one decimal stays: 12.0, 40.5, 0.125.
  while (n > 0 && buf[n - 1] == '0' && buf[n - 2] != '.') --n;
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace drivlet::dataset
