// TempDir: a private directory for one test's files, removed with its
// contents when the object goes.
#pragma once

#include <string>
#include <vector>

namespace drivlet::test {

// Made with mkdtemp under $TMPDIR (or the system default). Not
// thread-safe; use from the thread that owns it. Path() is empty if the
// directory could not be made.
class TempDir {
 public:
  // prefix names the directory ("broker" gives ".../broker-XXXXXX").
  explicit TempDir(const std::string& prefix = "drivlet");
  ~TempDir();  // removes the directory and everything in it
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path;
};

// Writes text to the file at path, replacing it; false on failure.
bool WriteFile(const std::string& path, const std::string& text);
// The whole file, or an empty string if it cannot be read.
std::string ReadFile(const std::string& path);
// The complete lines of text, without their newlines; a last line with no
// newline is not complete and is left out.
std::vector<std::string> Lines(const std::string& text);

}  // namespace drivlet::test
