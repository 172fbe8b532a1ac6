// A strict JSON reader for the dataset's own files (the checker, the
// start-up recovery, the tests): the whole text must be one value as RFC
// 8259 has it (valid UTF-8, no control characters in strings, no NaN), with
// nothing after it but whitespace.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drivlet::dataset {

// kind says which fields count: boolean for kBool, text for kString and kNumber, items for kArray,
// members for kObject. Numbers stay as text, so a large integer loses no digits before WholeNumber
// reads it.
struct Json {  // one value; members keep their order
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in order

  // The member named key, or null if there is none.
  const Json* Find(std::string_view key) const {
    // Value does not refuse duplicate keys; the first one is found here.
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    return keys;
  }
};

namespace json_internal {

// A recursive-descent parser over s, where i is the next unread byte and never passes the end. A
// method that returns false may leave i moved and its output half filled, so a failure must end
// the whole parse, as ParseJson does.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  // Just the four characters JSON allows; isspace would take more and depends on the locale.
  void Space() {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
      ++i;
    }
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word: in "nullx" the x is left for the caller, which fails
  // on it.
  bool Word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Encodes the code point of an escape without checking it; String has already refused lone
  // surrogates. 0x20AC gives the bytes E2 82 AC.
  static void Utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool Hex4(std::uint32_t& v) {
    if (s.size() - i < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // One UTF-8 sequence starting at i, copied to out.
  bool Char(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The first byte's high bits give the length; 0 marks a byte that cannot start a sequence,
    // such as a continuation byte.
    std::size_t len = b0 < 0x80             ? 1
                      : (b0 & 0xE0) == 0xC0 ? 2
                      : (b0 & 0xF0) == 0xE0 ? 3
                      : (b0 & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (len == 0 || s.size() - i < len) return false;
    // Strips the length bits: for 3 bytes the mask is 0x7F >> 3, or 0x0F.
    std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // The least code point for each length, by len. It refuses overlong forms: C0 AF would decode
    // to 0x2F, below 0x80.
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    out.append(s.substr(i, len));
    i += len;
    return true;
  }
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (i < s.size()) {
      const char c = s[i];
      // The closing quote is the only way to succeed; text that ends before it falls out of the
      // loop to false.
      if (c == '"') {
        ++i;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (!Char(out)) return false;
        continue;
      }
      // Steps over the backslash, which must not be the last byte, as the next one is read
      // unchecked.
      if (++i == s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            // A high surrogate counts only with an escaped low one right after it. D83D and DE00
            // combine as 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (!Word("\\u") || !Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          Utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Digits() {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool Number(std::string& out) {
    const std::size_t start = i;
    Eat('-');
    // A leading zero stands alone: in "01" the number ends after 0 and the caller stumbles on the
    // 1.
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      // One sign at most: '-' is tried only when there was no '+'.
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    out = std::string(s.substr(start, i - start));
    return true;
  }
  bool Value(Json& v) {
    // Bounds the recursion, so deeply nested text fails instead of using up the stack: 64 nested
    // arrays pass, 65 do not.
    if (++depth > 64) return false;
    Space();
    bool ok = false;
    if (i >= s.size()) {
      ok = false;
    } else if (s[i] == '{') {
      v.kind = Json::kObject;
      ++i;
      Space();
      // An empty object is done at once. Otherwise the loop wants a key after each comma, so a
      // trailing comma is refused, and every break leaves ok false.
      ok = Eat('}');
      while (!ok) {
        std::string key;
        Json member;
        Space();
        if (!String(key)) break;
        Space();
        if (!Eat(':') || !Value(member)) break;
        v.members.emplace_back(std::move(key), std::move(member));
        Space();
        if (Eat('}'))
          ok = true;
        else if (!Eat(','))
          break;
      }
    } else if (s[i] == '[') {
      v.kind = Json::kArray;
      ++i;
      Space();
      ok = Eat(']');
      while (!ok) {
        Json item;
        if (!Value(item)) break;
        v.items.push_back(std::move(item));
        Space();
        if (Eat(']'))
          ok = true;
        else if (!Eat(','))
          break;
      }
    } else if (s[i] == '"') {
      v.kind = Json::kString;
      ok = String(v.text);
    } else if (Word("null")) {
      ok = true;
    } else if (Word("true") || Word("false")) {
      v.kind = Json::kBool;
      // i is past the word, and both words end in e; the letter before it is u in true and s in
      // false.
      v.boolean = s[i - 1] == 'e' && s[i - 2] == 'u';
      ok = true;
    } else {
      // Whatever is left must be a number; a stray letter fails in Digits.
      v.kind = Json::kNumber;
      ok = Number(v.text);
    }
    --depth;
    return ok;
  }
};

}  // namespace json_internal

// The value of text, or nothing if text is not exactly one JSON value.
inline std::optional<Json> ParseJson(std::string_view text) {
  json_internal::Reader r{text};
  Json v;
  if (!r.Value(v)) return std::nullopt;
  r.Space();
  if (r.i != text.size()) return std::nullopt;
  return v;
}

// Whether v is a whole number from 0 to 10^19 - 1 written in plain digits;
// then n is its value.
inline bool WholeNumber(const Json* v, std::uint64_t& n) {
  // A null v is allowed, so the result of Find can be passed straight in. Nineteen digits stay
  // below 2^64 (about 1.8 * 10^19), so stoull cannot overflow. "-1", "1.0" and "1e3" are refused,
  // and n is then left alone.
  if (v == nullptr || v->kind != Json::kNumber || v->text.empty() ||
      v->text.size() > 19 ||
      v->text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  n = std::stoull(v->text);
  return true;
}

}  // namespace drivlet::dataset
