// Error: the error value every fallible operation returns, and Result for
// operations that also produce a value.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"

namespace drivlet::base {

// An error value. Default-constructed means success; otherwise it carries a
// printable text. Cheap to copy, safe to pass between threads.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True for an error, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return text.has_value(); }

  // The printable text; empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text ? *text : kEmpty;
  }

  friend Error NewError(std::string text);

 private:
  std::optional<std::string> text;
};

// Returns an error with exactly this text.
inline Error NewError(std::string text) {
  Error err;
  err.text = std::move(text);
  return err;
}

// Returns an error whose text is Sprintf(format, args...). Wrap a lower error
// by formatting it with %v: Errorf("unable to x: %v", err).
template <class... Args>
Error Errorf(const char* format, const Args&... args) {
  return NewError(Sprintf(format, args...));
}

// The outcome of an operation that yields a value: `value` is meaningful only
// when `err` is success.
template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

// %v of an error prints its text; %T names it as an error.
inline std::string FormatValue(const Error& err) { return err.Text(); }
inline std::string DiagnosticTypeName(const Error&) {
  return "*errors.errorString";
}

}  // namespace drivlet::base
