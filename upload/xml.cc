/*
 * Turns an XML text into a tree of XmlElement by recursive descent, in one forward pass. Document
 * handles what lies outside the root and hands the root to Element, which calls itself for
 * children, Name for tag names and Entity for references. They share the cursor i into s and leave
 * it on the first unread byte after a success. Errors come back as values with the cursor's byte
 * offset, so where i stands at a failure is part of the message.
 */
#include "upload/xml.h"

#include <cstdint>

#include "dataset/json_read.h"

namespace drivlet::upload {
namespace {

// Bytes from 0x80 up are accepted without decoding, so non-ASCII names in UTF-8 pass. Where char
// is signed such bytes are negative, hence the cast.
bool NameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool NameChar(char c) {
  return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The dataset's JSON reader writes its \u escapes the same way.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  dataset::json_internal::Reader::Utf8(out, cp);
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s(s) {}

  base::Result<XmlElement> Document() {
    XmlElement root;
    bool haveRoot = false;
    for (;;) {
      SkipSpace();
      if (i == s.size()) break;
      if (s[i] != '<') return Fail<XmlElement>("text outside the root");
      if (Starts("<?")) {
        if (!SkipPast("?>")) return Fail<XmlElement>("unclosed <?");
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return Fail<XmlElement>("unclosed comment");
      } else if (Starts("<!")) {
        // Comments also begin with <! and are taken by the branch above, so the order of the two
        // matters.
        return Fail<XmlElement>("document type declarations not read");
      } else if (haveRoot) {
        return Fail<XmlElement>("second root element");
      } else {
        if (auto err = Element(root, 1)) return {{}, err};
        haveRoot = true;
      }
    }
    if (!haveRoot) return Fail<XmlElement>("no root element");
    return {std::move(root), {}};
  }

 private:
  template <class T>
  base::Result<T> Fail(const char* what) {
    return {{}, base::Errorf("xml: %s at byte %d", what, i)};
  }
  base::Error Err(const char* what) {
    return base::Errorf("xml: %s at byte %d", what, i);
  }
  // i must not exceed s.size(), as substr throws beyond it. Near the end the piece is shorter than
  // p and compares unequal.
  bool Starts(std::string_view p) const { return s.substr(i, p.size()) == p; }
  // On failure i stays put, so the error names the start of the unclosed construct.
  bool SkipPast(std::string_view p) {
    const std::size_t at = s.find(p, i);
    if (at == std::string_view::npos) return false;
    i = at + p.size();
    return true;
  }
  void SkipSpace() {
    while (i < s.size() && Space(s[i])) ++i;
  }
  bool Name(std::string& out) {
    if (i == s.size() || !NameStart(s[i])) return false;
    const std::size_t start = i;
    while (i < s.size() && NameChar(s[i])) ++i;
    out.assign(s.substr(start, i - start));
    return true;
  }

  // At '&': appends the decoded entity or character reference.
  base::Error Entity(std::string& out) {
    const std::size_t end = s.find(';', i);
    // The ; may stand at most 12 bytes after the &, which leaves room for &#x10FFFF; at 9. A ; far
    // off in later text is thus not taken for the end.
    if (end == std::string_view::npos || end - i > 12) {
      return Err("unterminated entity");
    }
    const std::string_view e = s.substr(i + 1, end - i - 1);
    if (e == "lt") {
      out += '<';
    } else if (e == "gt") {
      out += '>';
    } else if (e == "amp") {
      out += '&';
    } else if (e == "quot") {
      out += '"';
    } else if (e == "apos") {
      out += '\'';
    } else if (e.size() >= 2 && e[0] == '#') {
      const bool hex = e[1] == 'x';
      const std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return Err("bad character reference");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return Err("bad character reference");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after each digit, so cp cannot overflow: the largest value carried on is
        // 0x10FFFF, and 16 times that plus 15 still fits in 32 bits. For &#x110000; the sixth
        // digit takes cp from 0x11000 to 0x110000 and fails.
        if (cp > 0x10FFFF) return Err("character reference outside Unicode");
      }
      // Surrogate halves have no valid UTF-8 form; zero is refused like a raw NUL byte in the
      // content.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return Err("character reference outside Unicode");
      }
      AppendUtf8(out, cp);
    } else {
      return Err("unknown entity");
    }
    // The cursor moves on success alone, so entity errors point at the &.
    i = end + 1;
    return {};
  }

  // At '<' of a start tag: reads the element and everything inside it.
  base::Error Element(XmlElement& el, std::size_t depth) {
    // The root has depth 1. The limit bounds the recursion and with it the stack use.
    if (depth > kMaxXmlDepth) return Err("nesting too deep");
    ++i;
    if (!Name(el.name)) return Err("bad element name");
    // Attributes: read for their syntax, then dropped.
    for (;;) {
      const std::size_t before = i;
      SkipSpace();
      if (i == s.size()) return Err("unclosed start tag");
      if (Starts("/>")) {
        i += 2;
        return {};
      }
      if (s[i] == '>') {
        ++i;
        break;
      }
      std::string attr;
      // An unmoved cursor means a missing space: in b="1"c="2" nothing separates c from the value
      // before it, so it is refused.
      if (i == before || !Name(attr)) return Err("bad attribute");
      SkipSpace();
      if (i == s.size() || s[i] != '=') return Err("attribute without value");
      ++i;
      SkipSpace();
      if (i == s.size() || (s[i] != '"' && s[i] != '\'')) {
        return Err("unquoted attribute value");
      }
      const char quote = s[i++];
      const std::size_t end = s.find(quote, i);
      if (end == std::string_view::npos) return Err("unclosed attribute value");
      i = end + 1;
    }
    // Content up to the matching end tag.
    for (;;) {
      if (i == s.size()) return Err("unclosed element");
      const char c = s[i];
      if (c == '\0') return Err("NUL byte");
      if (c == '&') {
        if (auto err = Entity(el.text)) return err;
      } else if (c != '<') {
        el.text += c;
        ++i;
      } else if (Starts("</")) {
        i += 2;
        std::string name;
        if (!Name(name) || name != el.name) return Err("mismatched end tag");
        SkipSpace();
        if (i == s.size() || s[i] != '>') return Err("bad end tag");
        ++i;
        return {};
      } else if (Starts("<![CDATA[")) {
        const std::size_t start = i + 9;
        const std::size_t end = s.find("]]>", start);
        if (end == std::string_view::npos) return Err("unclosed CDATA");
        el.text.append(s.substr(start, end - start));
        i = end + 3;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return Err("unclosed comment");
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) return Err("unclosed <?");
      } else {
        // The reference from back() stays valid during the call, because the nested Element grows
        // the child's own children and not this vector.
        el.children.emplace_back();
        if (auto err = Element(el.children.back(), depth + 1)) return err;
      }
    }
  }

  std::string_view s;
  std::size_t i = 0;
};

}  // namespace

const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const auto& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

std::string XmlElement::ChildText(std::string_view childName) const {
  const XmlElement* c = Child(childName);
  return c ? c->text : std::string();
}

// The reader holds a view of text, while the result owns its strings, so text need not outlive the
// call.
base::Result<XmlElement> ParseXml(std::string_view text) {
  return Reader(text).Document();
}

}  // namespace drivlet::upload
