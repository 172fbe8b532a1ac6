// Captures standard error for one test and splits it into the two logs'
// lines, without the time fields that differ from run to run.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::test {

// Standard error is redirected while the object lives, so create it before
// the code under test runs and read it once with Lines.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken) testing::internal::GetCapturedStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing. The levelled log's lines come back as "level=... msg=...",
  // the plain log's as their message; other output is left out.
  std::vector<std::string> Lines() {
    taken = true;
    const std::string text = testing::internal::GetCapturedStderr();
    static const std::regex levelled(R"(^time="[^"]*" (.*)$)");
    static const std::regex plain(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(begin, end - begin);
      std::smatch m;
      if (std::regex_match(line, m, levelled) ||
          std::regex_match(line, m, plain)) {
        lines.push_back(m[1]);
      }
      begin = end + 1;
    }
    return lines;
  }

 private:
  bool taken = false;
};

}  // namespace drivlet::test
