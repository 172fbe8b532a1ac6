// Verb handling and quoting for Sprintf.
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace drivlet::base {
namespace {

// Code points that print nothing visible or change how the text around them
// is shown: controls, format characters (bidirectional overrides, zero-width
// joiners, tags), separators other than the ASCII space, private use and
// noncharacters. Escaping them keeps a value from the network from
// disguising itself or the rest of a log line. Sorted, inclusive ranges.
constexpr struct {
  char32_t first, last;
} kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintableRune(char32_t r) {
  // Every plane ends in two noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const auto& range : kUnprintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned long v,
               int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, v);
  out += buf;
}

// Appends s with every character that cannot be printed escaped; when
// quoting, double quotes and backslashes are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s.substr(i), r);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (!quoting && (r == '"' || r == '\\')) {
      out += static_cast<char>(r);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.data() + i, n);
        } else if (r < 0x80) {
          AppendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", r, 4);
        } else {
          AppendHex(out, "\\U", r, 8);
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string FormatArgs(std::string_view format, const FormatArg* args,
                       size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'v':
      case 's':
      case 'd':
        out += a.text;
        break;
      case 'q':
        out += Quote(a.text);
        break;
      case 'T':
        out += a.typeName;
        break;
      default:
        out += "%!";
        out += verb;
        out += '(';
        out += a.text;
        out += ')';
    }
  }
  for (; next < count; ++next) {
    out += "%!(EXTRA ";
    out += args[next].text;
    out += ')';
  }
  return out;
}

}  // namespace drivlet::base
