// Sprintf: printf-like formatting with the verbs %v %s %d %q %T and %%,
// shared by error texts and both logs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace drivlet::base {

// One formatted argument, reduced to what the verbs need.
struct FormatArg {
  std::string text;       // natural form, for %v, %s and %d
  std::string typeName;   // diagnostic type name, for %T
  bool isString = false;  // %q quotes the text of strings (and of every other
                          // value too, as its natural form)
};

// Quotes s in double quotes with backslash escapes for quotes, backslashes
// and characters that cannot be printed (valid printable UTF-8 is kept).
std::string Quote(std::string_view s);

// s with the characters that Quote escapes for being unprintable written in
// the same escaped form, and nothing else changed: no quotes around it, and
// double quotes and backslashes kept as they are. For text shown as it is,
// such as a terminal line, that must not carry control sequences.
std::string EscapeUnprintable(std::string_view s);

// Formats with already converted arguments. Missing arguments print as
// "%!v(MISSING)", unknown verbs as "%!x(<value>)", extra arguments are
// appended as "%!(EXTRA <value>)".
std::string FormatArgs(std::string_view format, const FormatArg* args,
                       size_t count);

// Shortest text that reads back as the same double ("0.5", "1e+21").
std::string FormatFloat(double v);

// Types outside base take part in formatting by declaring, in their own
// namespace, `std::string FormatValue(const T&)` and
// `std::string DiagnosticTypeName(const T&)`; they are found by
// argument-dependent lookup.
template <class T>
FormatArg MakeFormatArg(const T& v) {
  using D = std::decay_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<D, std::string> ||
                std::is_same_v<D, std::string_view>) {
    a.text = std::string(v);
    a.typeName = "string";
    a.isString = true;
  } else if constexpr (std::is_array_v<T>) {
    static_assert(
        std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
        "only character arrays format as strings");
    a.text = v;
    a.typeName = "string";
    a.isString = true;
  } else if constexpr (std::is_same_v<D, const char*> ||
                       std::is_same_v<D, char*>) {
    a.text = v ? v : "";
    a.typeName = "string";
    a.isString = true;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.text = v ? "true" : "false";
    a.typeName = "bool";
  } else if constexpr (std::is_integral_v<D>) {
    a.text = std::to_string(v);
    a.typeName = std::is_signed_v<D> ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.text = FormatFloat(static_cast<double>(v));
    a.typeName = sizeof(D) == 4 ? "float32" : "float64";
  } else {
    a.text = FormatValue(v);
    a.typeName = DiagnosticTypeName(v);
  }
  return a;
}

// Formats args by format: %v natural form, %s string, %d decimal integer,
// %q double-quoted with escapes, %T diagnostic type name, %% a percent sign.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const std::array<FormatArg, sizeof...(Args)> converted{
        MakeFormatArg(args)...};
    return FormatArgs(format, converted.data(), converted.size());
  }
}

}  // namespace drivlet::base
