// The JSON reader of the review tools.
#include "review/json_value.h"

#include <cmath>
#include <cstdlib>

namespace drivlet::review {
namespace {

// Value, Array and Object recurse, so without a bound the text's nesting would decide how much
// stack is used. The outermost value is at depth 0.
constexpr int kMaxDepth = 64;

// A recursive descent over s with i as the one cursor. Each reader starts on the first character
// of its item and leaves i just past it; on a fault it returns false after Fail has noted the
// reason and place, and callers pass that false straight up, so the first fault is the one
// reported.
class Parser {
 public:
  explicit Parser(std::string_view s) : s(s) {}

  base::Error Document(JsonValue& out) {
    Space();
    if (!Value(out, 0)) return Failure();
    Space();
    if (i != s.size()) return base::Errorf("unexpected text at byte %d", i + 1);
    return {};
  }

 private:
  base::Error Failure() const {
    return base::Errorf("%s at byte %d", why, at + 1);
  }
  bool Fail(const char* what) {
    why = what;
    at = i;
    return false;
  }
  void Space() {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
      ++i;
    }
  }
  bool Word(std::string_view w) {
    // substr stops at the end of the text, so a cut-off "nul" just compares unequal; i has not
    // moved, and the error names the word's first byte.
    if (s.substr(i, w.size()) != w) return Fail("invalid literal");
    i += w.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (i >= s.size()) return Fail("unexpected end");
    switch (s[i]) {
      case 'n':
        v.kind = JsonValue::kNull;
        return Word("null");
      case 't':
        v.kind = JsonValue::kBool;
        v.boolean = true;
        return Word("true");
      case 'f':
        v.kind = JsonValue::kBool;
        // boolean is left at its default, so Value must be given a fresh JsonValue.
        return Word("false");
      case '"':
        v.kind = JsonValue::kString;
        return String(v.text);
      case '[':
        v.kind = JsonValue::kArray;
        return Array(v, depth);
      case '{':
        v.kind = JsonValue::kObject;
        return Object(v, depth);
      default:
        // Whatever starts no other kind is tried as a number, so a stray letter ends as "invalid
        // value".
        v.kind = JsonValue::kNumber;
        return Number(v.number);
    }
  }

  bool Array(JsonValue& v, int depth) {
    ++i;
    Space();
    if (i < s.size() && s[i] == ']') return ++i, true;
    for (;;) {
      // The element is stored first and filled in place; the nested call adds only to the
      // element's own vectors, so the reference from back() stays valid.
      v.items.emplace_back();
      Space();
      if (!Value(v.items.back(), depth + 1)) return false;
      Space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') return ++i, true;
      return Fail("expected , or ]");
    }
  }

  bool Object(JsonValue& v, int depth) {
    ++i;
    Space();
    if (i < s.size() && s[i] == '}') return ++i, true;
    for (;;) {
      Space();
      // Also reached after a comma, which is why {"a":1,} fails at byte 8.
      if (i >= s.size() || s[i] != '"') return Fail("expected a key");
      std::string key;
      if (!String(key)) return false;
      Space();
      if (i >= s.size() || s[i] != ':') return Fail("expected :");
      ++i;
      Space();
      // A repeated key is kept too; Find returns the first.
      v.members.emplace_back(std::move(key), JsonValue{});
      if (!Value(v.members.back().second, depth + 1)) return false;
      Space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') return ++i, true;
      return Fail("expected , or }");
    }
  }

  bool Number(double& out) {
    const std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return Fail("invalid value");
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t frac = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == frac) return Fail("invalid number");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      const std::size_t exp = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == exp) return Fail("invalid number");
    }
    // The scan above decides what a number is, as strtod would also take "inf" or hex. The copy
    // gives strtod the terminating null a string_view lacks.
    const std::string copy(s.substr(start, i - start));
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }

  bool Hex4(unsigned& v) {
    // i does not exceed s.size() here, so the unsigned difference cannot wrap.
    if (s.size() - i < 4) return Fail("invalid escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= unsigned(c - 'A' + 10);
      } else {
        return Fail("invalid escape");
      }
    }
    return true;
  }

  // The lead byte tells the length and each later byte carries six bits: 0xE9 becomes 0xC3 (0xC0 |
  // 3) and 0xA9 (0x80 | 0x29).
  static void Utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++i;
    for (;;) {
      if (i >= s.size()) return Fail("unterminated string");
      const char c = s[i];
      if (c == '"') return ++i, true;
      // Without the cast, UTF-8 bytes would be negative where char is signed and be refused as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return Fail("control character in string");
      }
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (++i >= s.size()) return Fail("unterminated string");
      const char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          // A code point above 0xFFFF comes as two escapes of ten bits each: D83D DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
            i += 2;
            unsigned low;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("invalid escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(out, cp);
          break;
        }
        default:
          // Steps back so that Fail names the character after the backslash.
          --i;
          return Fail("invalid escape");
      }
    }
  }

  std::string_view s;
  std::size_t i = 0;
  const char* why = "";
  std::size_t at = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<JsonValue> ParseJson(std::string_view text) {
  JsonValue v;
  Parser p(text);
  // On failure the value holds whatever was read before the fault, so callers must look at the
  // error first.
  base::Error err = p.Document(v);
  return {std::move(v), err};
}

bool NumberMember(const JsonValue& obj, std::string_view key, double& out) {
  const JsonValue* v = obj.Find(key);
  if (!v || v->kind != JsonValue::kNumber) return false;
  out = v->number;
  return true;
}

bool IndexMember(const JsonValue& obj, std::string_view key,
                 std::uint64_t& out) {
  double d;
  if (!NumberMember(obj, key, d)) return false;
  // Infinity, which 1e400 reads as, fails the range test before it can reach the cast, where it
  // would be undefined; out then keeps its old value.
  if (!(d >= 0 && d <= 9007199254740992.0) || std::floor(d) != d) {
    return false;
  }
  out = static_cast<std::uint64_t>(d);
  return true;
}

bool StringMember(const JsonValue& obj, std::string_view key,
                  std::string& out) {
  const JsonValue* v = obj.Find(key);
  if (!v || v->kind != JsonValue::kString) return false;
  out = v->text;
  return true;
}

}  // namespace drivlet::review
