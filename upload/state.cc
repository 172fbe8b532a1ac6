/*
 * Turns an UploadState into JSON text and back, and keeps that text in one file of the set's
 * folder. StateText and ParseState are a pair: they share the key names and the number format, so
 * a change to one needs the same change in the other. SaveState puts StateText's output in a
 * second file and renames it into place, and LoadState hands what it reads to ParseState. A
 * required entry that is missing or malformed makes ParseState refuse the whole text, so callers
 * get no half-filled state.
 */
#include "upload/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "dataset/json.h"
#include "dataset/json_read.h"

namespace drivlet::upload {
namespace {

using dataset::Json;

// The key goes out unescaped, so it must be a plain literal; the value is escaped. Commas are left
// to the caller.
void AppendField(std::string& out, const char* key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  dataset::AppendJsonString(out, value);
}

void AppendField(std::string& out, const char* key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void AppendStamp(std::string& out, const FileStamp& stamp) {
  AppendField(out, "size", stamp.size);
  out += ',';
  // A time before 1970 is negative and wraps here: -1 is written as 18446744073709551615, and
  // GetStamp's cast turns it back into -1.
  AppendField(out, "mtime_ns", static_cast<std::uint64_t>(stamp.mtimeNs));
}

base::Error Bad(const std::string& what) {
  return base::NewError("bad upload state: " + what);
}

// The member key of o as a string or a number; false when it is missing
// or of another kind.
bool Get(const Json& o, const char* key, std::string& out) {
  const Json* v = o.Find(key);
  if (!v || v->kind != Json::kString) return false;
  out = v->text;
  return true;
}

// A whole non-negative number within 64 bits, as StateText writes them.
bool Get(const Json& o, const char* key, std::uint64_t& out) {
  const Json* v = o.Find(key);
  // UINT64_MAX has 20 digits, so anything longer cannot fit.
  if (!v || v->kind != Json::kNumber || v->text.empty() ||
      v->text.size() > 20) {
    return false;
  }
  std::uint64_t n = 0;
  for (char c : v->text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a last digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

bool GetStamp(const Json& o, FileStamp& stamp) {
  std::uint64_t mtime = 0;
  if (!Get(o, "size", stamp.size) || !Get(o, "mtime_ns", mtime)) return false;
  stamp.mtimeNs = static_cast<std::int64_t>(mtime);
  return true;
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

// Both maps are walked in path order, so equal states give equal text.
std::string StateText(const UploadState& state) {
  std::string out = "{\"version\":1,";
  AppendField(out, "target", state.target);
  out += ",\"uploaded_at\":";
  // ParseState takes only a string for this key, so null leaves uploadedAt empty when the text is
  // read back.
  if (state.uploadedAt.empty()) {
    out += "null";
  } else {
    dataset::AppendJsonString(out, state.uploadedAt);
  }
  out += state.deleting ? ",\"deleting\":true" : ",\"deleting\":false";
  out += ",\n\"files\":[";
  bool first = true;
  for (const auto& [path, f] : state.files) {
    out += first ? "\n{" : ",\n{";
    first = false;
    AppendField(out, "path", path);
    out += ',';
    AppendStamp(out, f.stamp);
    out += ',';
    AppendField(out, "md5", f.md5);
    out += '}';
  }
  out += "],\n\"multipart\":[";
  first = true;
  for (const auto& [path, m] : state.multipart) {
    out += first ? "\n{" : ",\n{";
    first = false;
    AppendField(out, "path", path);
    out += ',';
    AppendStamp(out, m.stamp);
    out += ',';
    AppendField(out, "upload_id", m.uploadId);
    out += ',';
    AppendField(out, "part_size", m.partSize);
    out += ",\"parts\":[";
    for (std::size_t k = 0; k < m.parts.size(); ++k) {
      if (k) out += ',';
      out += '{';
      AppendField(out, "number", static_cast<std::uint64_t>(m.parts[k].number));
      out += ',';
      AppendField(out, "etag", m.parts[k].etag);
      out += '}';
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

base::Result<UploadState> ParseState(std::string_view text) {
  const std::optional<Json> parsed = dataset::ParseJson(text);
  if (!parsed || parsed->kind != Json::kObject) {
    return {{}, Bad("not a JSON object")};
  }
  const Json& root = *parsed;
  std::uint64_t version = 0;
  if (!Get(root, "version", version) || version != 1) {
    return {{}, Bad("unknown version")};
  }
  UploadState st;
  if (!Get(root, "target", st.target)) return {{}, Bad("no target")};
  // This key and "deleting" are optional: when missing or of another kind, they leave the default
  // and cause no error.
  if (const Json* u = root.Find("uploaded_at");
      u && u->kind == Json::kString) {
    st.uploadedAt = u->text;
  }
  if (const Json* d = root.Find("deleting"); d && d->kind == Json::kBool) {
    st.deleting = d->boolean;
  }
  const Json* files = root.Find("files");
  const Json* multipart = root.Find("multipart");
  if (!files || files->kind != Json::kArray || !multipart ||
      multipart->kind != Json::kArray) {
    return {{}, Bad("no files or multipart list")};
  }
  for (const Json& f : files->items) {
    std::string path;
    SentFile sent;
    if (f.kind != Json::kObject || !Get(f, "path", path) ||
        !GetStamp(f, sent.stamp) || !Get(f, "md5", sent.md5)) {
      return {{}, Bad("bad file entry")};
    }
    // A path listed twice keeps its last entry.
    st.files[path] = sent;
  }
  for (const Json& m : multipart->items) {
    std::string path;
    MultipartState mp;
    const Json* parts = m.Find("parts");
    if (m.kind != Json::kObject || !Get(m, "path", path) ||
        !GetStamp(m, mp.stamp) || !Get(m, "upload_id", mp.uploadId) ||
        !Get(m, "part_size", mp.partSize) || !parts ||
        parts->kind != Json::kArray) {
      return {{}, Bad("bad multipart entry")};
    }
    for (const Json& p : parts->items) {
      PartSent part;
      std::uint64_t number = 0;
      // The range is that of S3 part numbers, and it also keeps the cast to int below from losing
      // anything.
      if (p.kind != Json::kObject || !Get(p, "number", number) ||
          !Get(p, "etag", part.etag) || number < 1 || number > 10000) {
        return {{}, Bad("bad part entry")};
      }
      part.number = static_cast<int>(number);
      mp.parts.push_back(part);
    }
    st.multipart[path] = mp;
  }
  return {std::move(st), {}};
}

base::Result<UploadState> LoadState(const std::string& setDir) {
  const std::string path = setDir + "/" + kStateFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A set folder that does not exist ends here too, and so reads as an empty state.
    if (errno == ENOENT) return {UploadState(), {}};
    return {{}, base::Errorf("unable to read %s: %s", path, Reason())};
  }
  std::ostringstream text;
  // An empty file adds nothing to text, and ParseState refuses the empty string as not a JSON
  // object.
  text << in.rdbuf();
  if (in.bad()) return {{}, base::Errorf("unable to read %s: %s", path, Reason())};
  return ParseState(text.str());
}

base::Error SaveState(const std::string& setDir, const UploadState& state,
                      bool durable) {
  const std::string tmp = setDir + "/" + kStateNewFile;
  const std::string path = setDir + "/" + kStateFile;
  const std::string text = StateText(state);
  // O_TRUNC clears what an interrupted save may have left behind. The current state file is
  // untouched until the rename, so a failure before it leaves the old state readable.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0644);
  if (fd < 0) return base::Errorf("unable to write %s: %s", tmp, Reason());
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from done. A result of 0 counts as a
  // failure, which keeps the loop from spinning.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may change errno.
      const std::string why = Reason();
      ::close(fd);
      return base::Errorf("unable to write %s: %s", tmp, why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) {
    const std::string why = Reason();
    ::close(fd);
    return base::Errorf("unable to write %s: %s", tmp, why);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Errorf("unable to write %s: %s", path, Reason());
  }
  const int dirFd =
      durable ? ::open(setDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace drivlet::upload
