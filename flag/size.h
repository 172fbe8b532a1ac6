// Byte sizes as options write them: decimal digits with an optional SI or
// binary suffix ("1G", "8Mi", "512KiB").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drivlet::flag {

// Converts text to a byte count: decimal digits, then optionally a unit
// of any case, K, M, G, T (1000^n) or Ki, Mi, Gi, Ti (1024^n), each also
// with a trailing B, or B alone. On failure returns the reason: "parse
// error", "must not be negative", "value out of range" (past uint64) or
// "unknown size suffix: ...". The reason never repeats text of the value.
std::optional<std::string> ParseBytes(std::string_view text,
                                      std::uint64_t& out);

// n in its shortest exact form that ParseBytes reads back: "1Gi" rather
// than "1073741824", "100K" rather than "100000"; "0" for zero.
std::string BytesText(std::uint64_t n);

}  // namespace drivlet::flag
