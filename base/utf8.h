// UTF-8 as the bus and the schema require it: one decoder of code points,
// shared by the quoting of values, topic names and the events' strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace drivlet::base {

// Decodes the code point at the start of s (not empty) into r and returns
// its length in bytes, or 0 when s does not start with a well-formed one:
// a stray or missing continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, or a sequence cut short by the end of s.
std::size_t DecodeRune(std::string_view s, char32_t& r);

// Whether all of s is well-formed UTF-8 in that sense (RFC 3629).
bool ValidUtf8(std::string_view s);

}  // namespace drivlet::base
